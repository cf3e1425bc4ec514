"""Checks a screenshot of the funnel report: the expected size, a page that is not blank, and each
funnel bar drawn in its own colour. Usage: report_png_check.py FILE WIDTH HEIGHT"""
import struct
import sys
import zlib

# The fill colours of the six funnel bars, as the report writes them.
BARS = [(0x1F, 0x4E, 0x79), (0x2E, 0x75, 0xB6), (0x5B, 0x9B, 0xD5),
        (0x2A, 0x9D, 0x8F), (0x6A, 0xA8, 0x4F), (0xE6, 0x91, 0x38)]


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, header, idat = 8, None, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("unexpected PNG layout %r" % (header,))
    raw, stride = zlib.decompress(idat), width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def main():
    path, want_w, want_h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    width, height, channels, rows = read_png(path)
    counts = {}
    for line in rows:
        for x in range(0, len(line), channels):
            pixel = bytes(line[x:x + 3])
            counts[pixel] = counts.get(pixel, 0) + 1
    total = width * height
    white = counts.get(b"\xff\xff\xff", 0)
    bars = [counts.get(bytes(c), 0) for c in BARS]
    print("%s: %dx%d, %d colours, %.1f%% white, bar pixels %s"
          % (path, width, height, len(counts), 100.0 * white / total, bars))
    problems = []
    if (width, height) != (want_w, want_h):
        problems.append("size %dx%d, not %dx%d" % (width, height, want_w, want_h))
    if len(counts) < 64:
        problems.append("only %d colours: a blank or error page" % len(counts))
    if white > 0.97 * total:
        problems.append("almost all white")
    if min(bars) < 1000:
        problems.append("a funnel bar is missing")
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
