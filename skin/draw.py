"""SVG building blocks of the skin: the palette, a canvas that remembers its texts, and shapes."""

from xml.sax.saxutils import escape, quoteattr

FONT = "WenQuanYi Zen Hei"

# One palette for every picture; the blue is the one the program uses for its own size and
# percentage texts, so drawn and baked-in texts match.
PRIMARY = "#4197FF"
PRIMARY_HOVER = "#5CA8FF"
PRIMARY_PRESS = "#2A7EE6"
PRIMARY_DEEP = "#2F7BEF"
INK = "#1F2937"
BODY = "#4B5563"
MUTED = "#8A94A6"
FAINT = "#C3CAD5"
DANGER = "#F04E4E"
DANGER_PRESS = "#C93A3A"
SUCCESS = "#1FB57A"
WARNING = "#FF9F1C"

# Ink of a CJK glyph spans about 0.85 em above the baseline and 0.14 em below it in this
# font; this puts the visual middle of a line where we ask.
BASELINE_FROM_MIDDLE = 0.35


class Canvas:
    """One picture: SVG parts in paint order; texts are kept apart too for the fit check."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.defs = []
        self.parts = []
        self.texts = []
        self._ids = 0

    def uid(self, stem):
        self._ids += 1
        return "%s%d" % (stem, self._ids)

    def add(self, svg):
        self.parts.append(svg)

    def define(self, svg):
        self.defs.append(svg)

    def text(self, x, middle, s, size, fill, weight="normal", anchor="start", spacing=0):
        """A single line whose visual middle is at `middle`."""
        baseline = middle + BASELINE_FROM_MIDDLE * size
        attrs = 'x="%.2f" y="%.2f" font-family=%s font-size="%.2f" fill="%s"' % (
            x, baseline, quoteattr(FONT), size, fill)
        if weight != "normal":
            attrs += ' font-weight="%s"' % weight
        if anchor != "start":
            attrs += ' text-anchor="%s"' % anchor
        if spacing:
            attrs += ' letter-spacing="%.2f"' % spacing
        svg = "<text %s>%s</text>" % (attrs, escape(s))
        self.parts.append(svg)
        self.texts.append(svg)

    def svg(self):
        return self._document(self.width, self.height, 0, self.defs + self.parts)

    def text_probe_svg(self, margin):
        """Only the texts, on a canvas grown by `margin` on every side: ink found in that border
        is text that would be cut off by the picture's edges."""
        return self._document(self.width + 2 * margin, self.height + 2 * margin, margin, self.texts)

    def _document(self, width, height, shift, parts):
        body = "\n".join(parts)
        if shift:
            body = '<g transform="translate(%d,%d)">\n%s\n</g>' % (shift, shift, body)
        return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
                'viewBox="0 0 %d %d">\n%s\n</svg>\n' % (width, height, width, height, body))


def fmt(v):
    return ("%.2f" % v).rstrip("0").rstrip(".")


def rect(x, y, w, h, r, fill, extra=""):
    return '<rect x="%s" y="%s" width="%s" height="%s" rx="%s" fill="%s"%s/>' % (
        fmt(x), fmt(y), fmt(w), fmt(h), fmt(r), fill, (" " + extra) if extra else "")


def blur_filter(canvas, deviation):
    """A blur over the whole canvas, so that nothing it spreads is cut by a filter region."""
    fid = canvas.uid("blur")
    canvas.define('<filter id="%s" filterUnits="userSpaceOnUse" x="-50" y="-50" width="%d" height="%d">'
                  '<feGaussianBlur stdDeviation="%s"/></filter>'
                  % (fid, canvas.width + 100, canvas.height + 100, fmt(deviation)))
    return fid


def shadow(canvas, x, y, w, h, r, deviation, opacity, colour="#14284B"):
    fid = blur_filter(canvas, deviation)
    canvas.add(rect(x, y, w, h, r, colour, 'opacity="%s" filter="url(#%s)"' % (fmt(opacity), fid)))


def linear(canvas, stops, x1=0, y1=0, x2=0, y2=1):
    """A gradient in the bounding box of the shape that uses it; stops are (offset, colour[, opacity])."""
    gid = canvas.uid("lin")
    body = "".join('<stop offset="%s" stop-color="%s"%s/>' % (
        fmt(s[0]), s[1], ' stop-opacity="%s"' % fmt(s[2]) if len(s) > 2 else "") for s in stops)
    canvas.define('<linearGradient id="%s" x1="%s" y1="%s" x2="%s" y2="%s">%s</linearGradient>'
                  % (gid, fmt(x1), fmt(y1), fmt(x2), fmt(y2), body))
    return "url(#%s)" % gid


def clip_rect(canvas, x, y, w, h, r):
    cid = canvas.uid("clip")
    canvas.define('<clipPath id="%s">%s</clipPath>' % (cid, rect(x, y, w, h, r, "#000")))
    return 'clip-path="url(#%s)"' % cid


def chevron(x, y, w, h, colour, stroke=1.6, pointing="right"):
    """A thin open arrow head inside the box (x, y, w, h)."""
    if pointing == "right":
        d = "M%s,%s L%s,%s L%s,%s" % (fmt(x), fmt(y), fmt(x + w), fmt(y + h / 2), fmt(x), fmt(y + h))
    else:
        d = "M%s,%s L%s,%s L%s,%s" % (fmt(x + w), fmt(y), fmt(x), fmt(y + h / 2), fmt(x + w), fmt(y + h))
    return ('<path d="%s" fill="none" stroke="%s" stroke-width="%s" stroke-linecap="round" '
            'stroke-linejoin="round"/>' % (d, colour, fmt(stroke)))


def check_mark(cx, cy, size, colour, stroke):
    """A tick centred at (cx, cy) fitting a square of `size`."""
    s = size / 2
    d = "M%s,%s L%s,%s L%s,%s" % (fmt(cx - 0.62 * s), fmt(cy + 0.02 * s), fmt(cx - 0.18 * s),
                                  fmt(cy + 0.45 * s), fmt(cx + 0.65 * s), fmt(cy - 0.45 * s))
    return ('<path d="%s" fill="none" stroke="%s" stroke-width="%s" stroke-linecap="round" '
            'stroke-linejoin="round"/>' % (d, colour, fmt(stroke)))


def alert_badge(cx, cy, r, fill, mark_colour="#FFFFFF"):
    """A round badge with an exclamation mark: warnings and errors."""
    return ('<circle cx="%s" cy="%s" r="%s" fill="%s"/>'
            '<rect x="%s" y="%s" width="%s" height="%s" rx="%s" fill="%s"/>'
            '<circle cx="%s" cy="%s" r="%s" fill="%s"/>') % (
        fmt(cx), fmt(cy), fmt(r), fill,
        fmt(cx - 0.11 * r), fmt(cy - 0.55 * r), fmt(0.22 * r), fmt(0.68 * r), fmt(0.11 * r), mark_colour,
        fmt(cx), fmt(cy + 0.45 * r), fmt(0.13 * r), mark_colour)


def question_badge(cx, cy, r, fill):
    d = ("M%s,%s C%s,%s %s,%s %s,%s C%s,%s %s,%s %s,%s L%s,%s" % (
        fmt(cx - 0.34 * r), fmt(cy - 0.22 * r),
        fmt(cx - 0.34 * r), fmt(cy - 0.62 * r), fmt(cx + 0.36 * r), fmt(cy - 0.66 * r), fmt(cx + 0.36 * r), fmt(cy - 0.22 * r),
        fmt(cx + 0.36 * r), fmt(cy + 0.06 * r), fmt(cx), fmt(cy + 0.06 * r), fmt(cx), fmt(cy + 0.22 * r),
        fmt(cx), fmt(cy + 0.26 * r)))
    return ('<circle cx="%s" cy="%s" r="%s" fill="%s"/>'
            '<path d="%s" fill="none" stroke="#FFFFFF" stroke-width="%s" stroke-linecap="round" stroke-linejoin="round"/>'
            '<circle cx="%s" cy="%s" r="%s" fill="#FFFFFF"/>') % (
        fmt(cx), fmt(cy), fmt(r), fill, d, fmt(0.2 * r), fmt(cx), fmt(cy + 0.52 * r), fmt(0.12 * r))


def success_badge(cx, cy, r, fill, ring=None):
    ring_svg = '<circle cx="%s" cy="%s" r="%s" fill="%s"/>' % (fmt(cx), fmt(cy), fmt(r + 2.5), ring) if ring else ""
    return ring_svg + '<circle cx="%s" cy="%s" r="%s" fill="%s"/>' % (fmt(cx), fmt(cy), fmt(r), fill) + \
        check_mark(cx, cy + 0.03 * r, 1.1 * r, "#FFFFFF", 0.2 * r)


def folder_glyph(x, y, w, h, colour):
    """A small outlined folder in the box (x, y, w, h)."""
    tab = w * 0.4
    d = ("M%s,%s V%s a1.5,1.5 0 0 1 1.5,-1.5 H%s l1.8,2 H%s a1.5,1.5 0 0 1 1.5,1.5 V%s "
         "a1.5,1.5 0 0 1 -1.5,1.5 H%s a1.5,1.5 0 0 1 -1.5,-1.5 Z" % (
             fmt(x), fmt(y + h - 1.5), fmt(y + 1.5), fmt(x + tab), fmt(x + w - 1.5),
             fmt(y + h - 1.5), fmt(x + 1.5)))
    return ('<path d="%s" fill="none" stroke="%s" stroke-width="1.4" stroke-linejoin="round"/>'
            '<path d="M%s,%s H%s" stroke="%s" stroke-width="1.2"/>') % (
        d, colour, fmt(x + 0.5), fmt(y + 5), fmt(x + w - 0.5), colour)
