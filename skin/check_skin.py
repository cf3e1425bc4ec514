#!/usr/bin/env python3
"""Checks a built skin archive against what the installer relies on.

  check_skin.py ARCHIVE [--rebuild-with RSVG]

The installer sizes every element by its picture and looks pictures up by exact name, so the
names and sizes below are a contract, written out here on purpose rather than taken from the
generator. With --rebuild-with the sources are rendered again into a temporary folder and the
new archive must equal ARCHIVE byte for byte.
"""

import argparse
import io
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, HERE)

import pages  # noqa: E402
import pngio  # noqa: E402

LIMIT = 450 * 1000

# The high-DPI sets: every picture again, "name@1.5x.png" and "name@2x.png", drawn at that zoom
# (the renderer rounds a fractional size up) and stored with a palette.
SETS = (("@1.5x", 1.5), ("@2x", 2.0))


def _states(stem, states, size):
    return {"%s_%s.png" % (stem, s): size for s in states}


NHC = ("normal", "hover", "click")
NHCD = NHC + ("disable",)

EXPECTED = {
    "main_bg.png": (610, 410),
    **_states("main_btn_install", NHCD, (164, 46)),
    **_states("main_checkbox", ("select", "deselect"), (20, 20)),
    **_states("main_word_custom", NHCD, (87, 15)),
    "main_word_error.png": (184, 14),
    "main_word_read.png": (98, 15),
    **_states("main_word_user", NHC, (84, 17)),
    "custom_bg.png": (610, 410),
    **_states("custom_btn_back", NHC, (36, 15)),
    **_states("custom_btn_browse", NHC, (80, 30)),
    **_states("custom_btn_install", NHCD, (164, 46)),
    **_states("custom_checkbox", ("select", "deselect"), (16, 16)),
    "custom_input_path.png": (400, 30),
    "custom_word_available.png": (55, 13),
    "custom_word_error.png": (244, 14),
    "custom_word_experience.png": (155, 13),
    "custom_word_other.png": (55, 12),
    "custom_word_path.png": (64, 15),
    "custom_word_required.png": (55, 13),
    "custom_word_title.png": (118, 25),
    "loading_bg.png": (610, 410),
    "loading_loadingbar_active.png": (500, 8),
    "loading_loadingbar_normal.png": (500, 8),
    "loading_loadingbar_mask.png": (8, 8),
    **_states("loading_word_hide", NHC, (55, 14)),
    "loading_word_schedule.png": (148, 15),
    "success_bg.png": (610, 410),
    **_states("success_btn_experience", NHC, (164, 46)),
    "error_bg.png": (610, 410),
    **_states("error_btn_cancel", NHC, (80, 30)),
    **_states("error_btn_immediately", NHC, (80, 30)),
    **_states("error_btn_later", NHC, (80, 30)),
    **_states("error_btn_yes", NHC, (80, 30)),
    "error_word_check.png": (265, 41),
    "error_word_download.png": (336, 41),
    "error_word_install.png": (329, 65),
    "inquire_bg.png": (610, 410),
    **_states("inquire_btn_cancel", NHC, (80, 30)),
    **_states("inquire_btn_yes", NHC, (80, 30)),
    "inquire_word_close.png": (265, 41),
    "inquire_word_repeat.png": (278, 65),
    **_states("install_btn_install", NHC, (80, 30)),
    **_states("open_btn_install", NHC, (80, 30)),
    "reminder_bg.png": (474, 254),
    **_states("global_btn_close", NHC, (12, 12)),
}


def set_name(name, suffix):
    return name[:-4] + suffix + ".png"


SET_EXPECTED = {set_name(n, suffix): (math.ceil(w * zoom), math.ceil(h * zoom))
                for n, (w, h) in EXPECTED.items() for suffix, zoom in SETS}


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, message):
        if not ok:
            self.items.append(message)
        return ok


def png_layout(data):
    """(width, height, depth, colour type, interlace), after checking signature and chunk CRCs."""
    if data[:8] != pngio.SIGNATURE:
        raise ValueError("no PNG signature")
    pos, kinds = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError("bad CRC in chunk %r" % kind)
        kinds.append(kind)
        pos += 12 + length
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND":
        raise ValueError("chunks out of order: %r" % kinds)
    return pngio.header(data)


def alpha_at(png, x, y):
    return png.rows[y][4 * x + 3]


def check_archive(raw, f):
    f.check(len(raw) < LIMIT, "archive is %d bytes, the limit is %d" % (len(raw), LIMIT))
    z = zipfile.ZipFile(io.BytesIO(raw))
    names = [i.filename for i in z.infolist()]
    f.check(len(names) == len(set(names)), "duplicate entries")
    wanted = set(EXPECTED) | set(SET_EXPECTED)
    f.check(set(names) == wanted, "entries differ: missing %s, unexpected %s" % (
        sorted(wanted - set(names)), sorted(set(names) - wanted)))
    f.check(z.comment == b"", "archive has a comment")
    f.check(z.testzip() is None, "an entry fails its CRC")
    for info in z.infolist():
        f.check(info.compress_type in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED),
                "%s uses compression method %d" % (info.filename, info.compress_type))
    return {n: z.read(n) for n in names if n in EXPECTED}, {n: z.read(n) for n in names if n in SET_EXPECTED}


def check_sets(files, f):
    """The larger pictures: readable, of their zoomed size, palette or RGBA, with some opaque
    pixel (a palette picture's opacity is in its tRNS chunk, so any entry not fully transparent
    there, or no tRNS at all, will do)."""
    for name, data in sorted(files.items()):
        try:
            w, h, depth, colour, interlace = png_layout(data)
        except (ValueError, struct.error) as e:
            f.check(False, "%s is not a readable PNG: %s" % (name, e))
            continue
        f.check((w, h) == SET_EXPECTED[name], "%s is %dx%d, must be %dx%d" % ((name, w, h) + SET_EXPECTED[name]))
        f.check(colour in (3, 6) and interlace == 0, "%s must be palette or RGBA, not interlaced" % name)
        if colour == 3:
            trns = [body for kind, body in pngio.chunks(data) if kind == b"tRNS"]
            f.check(not trns or max(trns[0]) >= 200 or len(trns[0]) < 2 ** depth,
                    "%s shows nothing (no opaque palette entry)" % name)


def check_pictures(files, f):
    decoded = {}
    for name, data in sorted(files.items()):
        try:
            w, h, depth, colour, interlace = png_layout(data)
            png = pngio.read(data)
        except (ValueError, zlib.error, struct.error) as e:
            f.check(False, "%s is not a readable PNG: %s" % (name, e))
            continue
        f.check((w, h) == EXPECTED[name], "%s is %dx%d, must be %dx%d" % ((name, w, h) + EXPECTED[name]))
        f.check((depth, colour, interlace) == (8, 6, 0),
                "%s must be 8-bit RGBA, not interlaced (depth %d, colour type %d)" % (name, depth, colour))
        alphas = b"".join(r[3::4] for r in png.rows)
        f.check(max(alphas) >= 200, "%s shows nothing (no opaque pixel)" % name)
        decoded[name] = png
    return decoded


def check_states(decoded, f):
    """Each state of a button must look different, or the user sees no reaction."""
    groups = {}
    for name in decoded:
        m = re.match(r"(.+)_(normal|hover|click|disable|select|deselect)\.png$", name)
        if m:
            groups.setdefault(m.group(1), []).append(name)
    for stem, names in sorted(groups.items()):
        for i, a in enumerate(names):
            for b in names[i + 1:]:
                f.check(decoded[a].rows != decoded[b].rows, "%s and %s are the same picture" % (a, b))


def check_transparency(decoded, f):
    """Page and dialog panels are rounded with a shadow: their corners must be see-through."""
    for name, png in decoded.items():
        if name.endswith("_bg.png"):
            w, h = png.width, png.height
            corners = [alpha_at(png, x, y) for x, y in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1))]
            f.check(corners == [0, 0, 0, 0], "%s has opaque corners %s" % (name, corners))
            f.check(alpha_at(png, w // 2, h // 2) == 255, "%s is not opaque in its middle" % name)


def check_layout(decoded, f):
    """Every element and every program-drawn text of every scene lies on an opaque part of the
    background under it, so none floats outside a panel or over a dimmed area."""
    for scene, stacks in pages.SCENES:
        for layers in stacks:
            bg_name, bx, by = layers[0][:3]
            bg = decoded.get(bg_name)
            if bg is None:
                continue
            for layer in layers[1:]:
                if layer[0] == "text":
                    left, top, right, bottom = layer[1:5]
                    label = "text %r" % layer[7]
                else:
                    name, left, top = layer[:3]
                    if name not in decoded:
                        f.check(False, "%s uses unknown picture %s" % (scene, name))
                        continue
                    width = decoded[name].width
                    right, bottom = left + width, top + decoded[name].height
                    label = name
                xs = (left, (left + right) // 2, right - 1)
                ys = (top, (top + bottom) // 2, bottom - 1)
                for x in xs:
                    for y in ys:
                        lx, ly = x - bx, y - by
                        inside = 0 <= lx < bg.width and 0 <= ly < bg.height
                        f.check(inside and alpha_at(bg, lx, ly) == 255,
                                "%s: %s at (%d, %d) is not on the opaque part of %s" % (scene, label, x, y, bg_name))


def check_rebuild(raw, rsvg, pngquant, advpng, f):
    with tempfile.TemporaryDirectory(prefix="skin-check-") as tmp:
        again = os.path.join(tmp, "Resource.zip")
        subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), "build", "--work",
                        os.path.join(tmp, "work"), "--zip", again, "--rsvg", rsvg, "--pngquant", pngquant, "--advpng", advpng], check=True,
                       stdout=subprocess.DEVNULL)
        with open(again, "rb") as fh:
            f.check(fh.read() == raw, "rendering the sources again gives a different archive")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("archive")
    ap.add_argument("--rebuild-with", metavar="RSVG", help="rsvg-convert to render the sources again")
    ap.add_argument("--pngquant", default="pngquant", help="pngquant for the rebuild")
    ap.add_argument("--advpng", default="", help="advpng for the rebuild, as the archive was built")
    args = ap.parse_args()
    with open(args.archive, "rb") as fh:
        raw = fh.read()
    f = Failures()
    files, set_files = check_archive(raw, f)
    decoded = check_pictures(files, f)
    check_sets(set_files, f)
    check_states(decoded, f)
    check_transparency(decoded, f)
    check_layout(decoded, f)
    if args.rebuild_with:
        check_rebuild(raw, args.rebuild_with, args.pngquant, args.advpng, f)
    for item in f.items:
        print("FAIL:", item)
    if f.items:
        sys.exit(1)
    print("skin archive ok: %d pictures and %d of the larger sets, %d bytes" % (len(files), len(set_files), len(raw)))


if __name__ == "__main__":
    main()
