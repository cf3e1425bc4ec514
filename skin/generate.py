#!/usr/bin/env python3
"""Builds the skin: SVG sources -> PNG pictures (rsvg-convert) -> Resource.zip, and previews.

Same sources, same tools, same bytes: the archive carries fixed dates and a fixed order, and the
PNG files carry no time stamps or text chunks.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import zipfile
import zlib
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalogue  # noqa: E402
import draw  # noqa: E402
import pages  # noqa: E402
import pngio  # noqa: E402

ZIP_DATE = (2024, 1, 1, 0, 0, 0)
PROBE_MARGIN = 24
FONT_FILE = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"


def render(rsvg, svg_path, zoom=None):
    cmd = [rsvg, "--format=png"] + (["--zoom=%s" % zoom] if zoom else []) + [svg_path]
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout


# The larger sets for high-DPI screens: the same SVG drawn at 1.5x and 2x, entries "name@1.5x.png"
# and "name@2x.png". Four times the pixels would not fit the archive's budget as the 1x set is
# stored (straight RGBA); these are reduced to a palette with alpha, few colours for the
# one-colour labels and buttons, more for the panels' gradients, without dithering (it costs bytes
# and makes flat areas noisy). The 1x pictures stay exactly as they are.
SETS = (("1.5", "@1.5x"), ("2", "@2x"))
PANEL_COLOURS = 32
SMALL_COLOURS = 12


def set_name(name, suffix):
    return name[:-4] + suffix + ".png"


def quantised(pngquant, data, colours):
    return subprocess.run([pngquant, "--speed", "1", "--strip", "--nofs", str(colours), "-"], input=data,
                          check=True, stdout=subprocess.PIPE).stdout


EDGE_STEP = 8


def recompressed(advpng, data):
    """The same PNG with its pixel data deflated again by zopfli (advpng -z -4): same filters, same
    pixels, about a tenth smaller; the skin travels inside the installer, so its bytes count."""
    if not advpng:
        return data
    with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as f:
        f.write(data)
        path = f.name
    try:
        subprocess.run([advpng, "-z", "-4", "-q", path], check=True)
        with open(path, "rb") as f:
            return f.read()
    finally:
        os.unlink(path)


def as_rgba_png(data):
    """Re-encodes rsvg's output: always RGBA (it writes RGB for opaque pictures), no ancillary
    chunks, edge pixels rounded, and the filter and deflate level that make the smallest file."""
    png = pngio.round_edges(pngio.read(data), EDGE_STEP)
    best = pngio.write(png)
    # Worth the time on the small, mostly one-colour pictures (labels, links, buttons) only.
    if png.width * png.height <= 60000:
        settled = pngio.write(pngio.settle_colours(png))
        if len(settled) < len(best):
            best = settled
    return best


def text_overflow(rsvg, canvas, probe_path):
    """How far (pixels) the texts of a picture reach past its edges; 0 when they all fit."""
    with open(probe_path, "w", encoding="utf-8") as f:
        f.write(canvas.text_probe_svg(PROBE_MARGIN))
    box = pngio.ink_box(pngio.read(render(rsvg, probe_path)))
    if box is None:
        return 0
    left, top, right, bottom = box
    m = PROBE_MARGIN
    return max(0, m - left, m - top, right - (m + canvas.width), bottom - (m + canvas.height))


def build_set(rsvg, pngquant, advpng, work, name, zoom, suffix):
    svg_path = os.path.join(work, "svg", name[:-4] + ".svg")
    colours = PANEL_COLOURS if name.endswith("_bg.png") else SMALL_COLOURS
    data = recompressed(advpng, quantised(pngquant, render(rsvg, svg_path, zoom), colours))
    out = set_name(name, suffix)
    with open(os.path.join(work, "png", out), "wb") as f:
        f.write(data)
    return out, data


def build_one(rsvg, advpng, work, name, builder):
    canvas = builder()
    stem = name[:-4]
    svg_path = os.path.join(work, "svg", stem + ".svg")
    with open(svg_path, "w", encoding="utf-8") as f:
        f.write(canvas.svg())
    data = as_rgba_png(render(rsvg, svg_path))
    w, h = pngio.header(data)[:2]
    problems = []
    if (w, h) != (canvas.width, canvas.height):
        problems.append("%s rendered %dx%d, drawn for %dx%d" % (name, w, h, canvas.width, canvas.height))
    if canvas.texts:
        over = text_overflow(rsvg, canvas, os.path.join(work, "probe", stem + ".svg"))
        if over:
            problems.append("%s: text runs %d px past the picture's edge" % (name, over))
    data = recompressed(advpng, data)
    with open(os.path.join(work, "png", name), "wb") as f:
        f.write(data)
    return name, data, problems


def write_zip(path, files):
    """Entries sorted by name, one fixed date; each stored or deflated, whichever is smaller."""
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for name in sorted(files):
            data = files[name]
            info = zipfile.ZipInfo(name, date_time=ZIP_DATE)
            info.create_system = 0  # as a Windows tool would write it: plain files, archive bit
            info.external_attr = 0x20
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            deflated = len(packer.compress(data) + packer.flush())
            info.compress_type = zipfile.ZIP_DEFLATED if deflated < len(data) else zipfile.ZIP_STORED
            z.writestr(info, data, compresslevel=9)
    os.replace(tmp, path)


def build(rsvg, pngquant, advpng, work, zip_path, jobs):
    for sub in ("svg", "probe", "png"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    items = catalogue.catalogue()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda item: build_one(rsvg, advpng, work, *item), items))
    problems = [p for _, _, ps in results for p in ps]
    if problems:
        raise SystemExit("skin: " + "\n skin: ".join(problems))
    files = {name: data for name, data, _ in results}
    jobs_sets = [(name, zoom, suffix) for name, _, _ in results for zoom, suffix in SETS]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        files.update(pool.map(lambda job: build_set(rsvg, pngquant, advpng, work, *job), jobs_sets))
    write_zip(zip_path, files)
    return files


def preview(convert, png_dir, out_dir):
    """Composes every scene from the pictures at the program's positions, over a desktop tone."""
    os.makedirs(out_dir, exist_ok=True)
    border = 20
    for scene, stacks in pages.SCENES:
        cmd = [convert, "-size", "%dx%d" % (610 + 2 * border, 410 + 2 * border), "xc:#AEBACB"]
        for layers in stacks:
            for layer in layers:
                if layer[0] == "text":
                    _, left, top, right, bottom, size, colour, text = layer
                    baseline = (top + bottom) / 2 + 0.35 * size
                    cmd += ["-font", FONT_FILE, "-pointsize", str(size), "-fill", colour,
                            "-annotate", "+%d+%d" % (left + border, round(baseline) + border),
                            text.replace("\\", "\\\\")]
                    continue
                path = os.path.join(png_dir, layer[0])
                if len(layer) == 4:
                    if layer[3] <= 0:
                        continue
                    cmd += ["(", path, "-resize", "%dx8!" % layer[3], ")"]
                else:
                    cmd += [path]
                cmd += ["-geometry", "+%d+%d" % (layer[1] + border, layer[2] + border), "-composite"]
        cmd.append(os.path.join(out_dir, scene + ".png"))
        subprocess.run(cmd, check=True)
    # Every small picture in one sheet, to compare the states of each button side by side.
    small = sorted(n for n in os.listdir(png_dir) if n.endswith(".png") and not n.endswith("_bg.png") and "@" not in n)
    montage = os.path.join(os.path.dirname(convert), "montage")
    if not os.path.exists(montage):
        montage = "montage"
    subprocess.run([montage, "-font", FONT_FILE, "-pointsize", "9", "-background", "#F2F5F9",
                    "-label", "%t"] + [os.path.join(png_dir, n) for n in small] +
                   ["-tile", "6x", "-geometry", "180x60>+8+8", os.path.join(out_dir, "0_all_buttons_and_labels.png")],
                   check=True)


def require_font():
    """Without the font, fontconfig would quietly pick another one and every text would change."""
    found = subprocess.run(["fc-match", "-f", "%{family}", draw.FONT], check=True,
                           stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
    if draw.FONT not in found.split(","):
        raise SystemExit("skin: font '%s' is not installed (Debian package fonts-wqy-zenhei); "
                         "fontconfig offers '%s' instead" % (draw.FONT, found))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    sub = ap.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", help="render every picture and write the archive")
    b.add_argument("--work", required=True, help="folder for the SVG sources and PNG pictures")
    b.add_argument("--zip", required=True, help="the archive to write")
    b.add_argument("--rsvg", default="rsvg-convert")
    b.add_argument("--pngquant", default="pngquant")
    b.add_argument("--advpng", default="", help="advpng (Debian package advancecomp); without it the PNGs stay as encoded")
    b.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    p = sub.add_parser("preview", help="compose the pages from the pictures of a build")
    p.add_argument("--work", required=True, help="the work folder of a build")
    p.add_argument("--out", required=True)
    p.add_argument("--convert", default="convert")
    args = ap.parse_args()
    if args.command == "build":
        require_font()
        files = build(args.rsvg, args.pngquant, args.advpng, args.work, args.zip, args.jobs)
        print("skin: %d pictures, %s is %d bytes" % (len(files), args.zip, os.path.getsize(args.zip)))
    else:
        preview(args.convert, os.path.join(args.work, "png"), args.out)


if __name__ == "__main__":
    main()
