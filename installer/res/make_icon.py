#!/usr/bin/env python3
"""make_icon.py SVG ICO --rsvg RSVG [--advpng ADVPNG]: the installer's icon, one picture per size
(256, 48, 32, 24, 16), each rendered from the SVG at its own size and stored as PNG. Windows reads
PNG pictures in icons of any size since Vista; stored as bitmaps the four small ones took 17 KB of
the installer, as PNG about 3."""
import argparse
import os
import struct
import subprocess
import tempfile

SIZES = (256, 48, 32, 24, 16)


def render(rsvg, advpng, svg, size, folder):
    path = os.path.join(folder, "icon%d.png" % size)
    subprocess.run([rsvg, "-w", str(size), "-h", str(size), svg, "-o", path], check=True)
    if advpng:
        subprocess.run([advpng, "-z", "-4", "-q", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("svg")
    ap.add_argument("ico")
    ap.add_argument("--rsvg", default="rsvg-convert")
    ap.add_argument("--advpng", default="")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="icon-") as folder:
        pictures = [render(args.rsvg, args.advpng, args.svg, size, folder) for size in SIZES]
    # ICONDIR, then one ICONDIRENTRY per picture (a width or height of 0 means 256), then the data.
    out = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for size, data in zip(SIZES, pictures):
        side = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(pictures)
    tmp = args.ico + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, args.ico)


if __name__ == "__main__":
    main()
