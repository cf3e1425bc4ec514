"""Just enough PNG reading and writing for the skin: 8-bit RGB/RGBA, non-interlaced."""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Png:
    """Decoded image: width, height and RGBA rows (one bytes object of 4*width per row)."""

    def __init__(self, width, height, rows):
        self.width = width
        self.height = height
        self.rows = rows


def chunks(data):
    if data[:8] != SIGNATURE:
        raise ValueError("not a PNG file")
    pos = 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def header(data):
    """(width, height, bit depth, colour type, interlace) from the IHDR chunk."""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            return w, h, depth, colour, interlace
    raise ValueError("PNG without IHDR")


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _unfilter(kind, line, prev, bpp):
    if kind == 0:
        return line
    out = bytearray(line)
    n = len(out)
    if kind == 1:
        for i in range(bpp, n):
            out[i] = (out[i] + out[i - bpp]) & 255
    elif kind == 2:
        for i in range(n):
            out[i] = (out[i] + prev[i]) & 255
    elif kind == 3:
        for i in range(n):
            left = out[i - bpp] if i >= bpp else 0
            out[i] = (out[i] + ((left + prev[i]) >> 1)) & 255
    elif kind == 4:
        for i in range(n):
            left = out[i - bpp] if i >= bpp else 0
            upleft = prev[i - bpp] if i >= bpp else 0
            out[i] = (out[i] + _paeth(left, prev[i], upleft)) & 255
    else:
        raise ValueError("bad PNG filter type %d" % kind)
    return bytes(out)


def read(data):
    """Decodes an 8-bit RGB or RGBA PNG into RGBA rows."""
    w, h, depth, colour, interlace = header(data)
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unsupported PNG layout (depth %d, colour %d)" % (depth, colour))
    raw = zlib.decompress(b"".join(body for kind, body in chunks(data) if kind == b"IDAT"))
    bpp = 4 if colour == 6 else 3
    stride = w * bpp
    rows, prev, pos = [], bytes(stride), 0
    for _ in range(h):
        line = _unfilter(raw[pos], raw[pos + 1:pos + 1 + stride], prev, bpp)
        pos += 1 + stride
        rows.append(line)
        prev = line
    if bpp == 3:
        rows = [b"".join(r[i:i + 3] + b"\xff" for i in range(0, stride, 3)) for r in rows]
    return Png(w, h, rows)


def round_edges(png, step):
    """Rounds every channel of pixels that stand alone in their row (antialiased edges, text,
    soft shadows on vertical edges) to a multiple of `step`; pixels in horizontal runs (flat
    areas, gradient rows) and the values 0 and 255 stay exact. An error of at most step/2 on an
    edge pixel cannot be seen, and the fewer distinct values deflate far better."""
    table = bytes(min(255, (v + step // 2) // step * step) if 0 < v < 255 else v for v in range(256))
    rows = []
    for row in png.rows:
        out = bytearray(row)
        pixels = [row[i:i + 4] for i in range(0, len(row), 4)]
        n = len(pixels)
        for x, p in enumerate(pixels):
            if (x > 0 and pixels[x - 1] == p) or (x + 1 < n and pixels[x + 1] == p):
                continue
            out[4 * x:4 * x + 4] = p.translate(table)
        rows.append(bytes(out))
    return Png(png.width, png.height, rows)


def settle_colours(png):
    """Same picture once premultiplied, smaller file: a partly transparent pixel keeps its
    premultiplied value but takes, among the straight colours that give it, the one nearest its
    left neighbour's; so antialiased edges of one-colour text repeat one colour instead of
    rounding noise. Opaque and fully transparent pixels stay as they are."""
    counts = {}
    for row in png.rows:
        for i in range(0, len(row), 4):
            if row[i + 3] == 255:
                key = row[i:i + 3]
                counts[key] = counts.get(key, 0) + 1
    dominant = tuple(max(sorted(counts), key=counts.get)) if counts else None
    rows = []
    for row in png.rows:
        out = bytearray(row)
        last = dominant
        for i in range(0, len(row), 4):
            a = row[i + 3]
            if a == 255:
                last = (row[i], row[i + 1], row[i + 2])
            if a in (0, 255):
                continue
            if last is None:
                last = (row[i], row[i + 1], row[i + 2])
                continue
            settled = []
            for k in range(3):
                c = row[i + k]
                p = (c * a + 127) // 255
                lo = max(0, -(-(p * 255 - 127) // a))
                hi = min(255, (p * 255 + 127) // a)
                t = min(max(last[k], lo), hi)
                settled.append(t if (t * a + 127) // 255 == p else c)
            out[i:i + 3] = bytes(settled)
            last = tuple(settled)
        rows.append(bytes(out))
    return Png(png.width, png.height, rows)


def _chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def _filtered(rows, filter_kind):
    """Rows with one filter applied to all; Sub and Up are cheap in pure Python and suit flat art."""
    out, prev = [], None
    for row in rows:
        if filter_kind == 1:
            line = bytes((row[i] - (row[i - 4] if i >= 4 else 0)) & 255 for i in range(len(row)))
        elif filter_kind == 2 and prev is not None:
            line = bytes((a - b) & 255 for a, b in zip(row, prev))
        else:
            line = row
        out.append(bytes([filter_kind if (filter_kind != 2 or prev is not None) else 0]) + line)
        prev = row
    return b"".join(out)


def write(png):
    """Encodes RGBA rows; picks whichever single filter compresses the image best."""
    best = None
    for kind in (0, 1, 2):
        body = zlib.compress(_filtered(png.rows, kind), 9)
        if best is None or len(body) < len(best):
            best = body
    ihdr = struct.pack(">IIBBBBB", png.width, png.height, 8, 6, 0, 0, 0)
    return SIGNATURE + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", best) + _chunk(b"IEND", b"")


def ink_box(png, alpha_min=24):
    """Bounding box (left, top, right, bottom; exclusive) of pixels at least this opaque, or None."""
    left, top, right, bottom = png.width, png.height, -1, -1
    for y, row in enumerate(png.rows):
        alphas = row[3::4]
        xs = [x for x, a in enumerate(alphas) if a >= alpha_min]
        if xs:
            top = min(top, y)
            bottom = y
            left = min(left, xs[0])
            right = max(right, xs[-1])
    if right < 0:
        return None
    return left, top, right + 1, bottom + 1
