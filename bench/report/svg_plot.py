"""Line plots as self-contained SVG files: axes with ticks, one polyline per series, a legend."""

import math

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f"]

WIDTH, HEIGHT = 760, 420
LEFT, RIGHT, TOP, BOTTOM = 70, 190, 40, 50


def _ticks(low, high, count=6):
    """Round tick values covering low..high."""
    if high <= low:
        high = low + 1
    raw = (high - low) / count
    magnitude = 10 ** math.floor(math.log10(raw))
    step = min((m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw), default=raw)
    first = math.floor(low / step) * step
    ticks = []
    value = first
    while value <= high + step * 1e-9:
        ticks.append(round(value, 10))
        value += step
    return ticks


def _label(value):
    return ("%.3g" % value) if abs(value) < 1e4 else ("%.0f" % value)


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def line_plot(path, title, xlabel, ylabel, series, steps=False):
    """series: list of (label, xs, ys). steps: draw as a step function (for CDFs)."""
    series = [s for s in series if s[1]]
    if not series:
        return False
    xs = [x for s in series for x in s[1]]
    ys = [y for s in series for y in s[2]]
    xt, yt = _ticks(min(xs), max(xs)), _ticks(min(ys), max(ys))
    x0, x1, y0, y1 = xt[0], xt[-1], yt[0], yt[-1]
    if x1 == x0:
        x1 = x0 + 1
    if y1 == y0:
        y1 = y0 + 1
    pw, ph = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def px(x):
        return LEFT + (x - x0) / (x1 - x0) * pw

    def py(y):
        return TOP + ph - (y - y0) / (y1 - y0) * ph

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">'
           % (WIDTH, HEIGHT),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-size="15">%s</text>' % (LEFT, _escape(title))]
    for t in xt:
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (px(t), TOP, px(t), TOP + ph))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (px(t), TOP + ph + 16, _label(t)))
    for t in yt:
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (LEFT, py(t), LEFT + pw, py(t)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%s</text>' % (LEFT - 6, py(t) + 4, _label(t)))
    out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="black"/>' % (LEFT, TOP, pw, ph))
    out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (LEFT + pw / 2, HEIGHT - 12, _escape(xlabel)))
    out.append('<text x="16" y="%.1f" text-anchor="middle" transform="rotate(-90 16 %.1f)">%s</text>'
               % (TOP + ph / 2, TOP + ph / 2, _escape(ylabel)))
    for i, (label, sx, sy) in enumerate(series):
        colour = COLOURS[i % len(COLOURS)]
        points = []
        for j, (x, y) in enumerate(zip(sx, sy)):
            if steps and j:
                points.append("%.1f,%.1f" % (px(x), py(sy[j - 1])))
            points.append("%.1f,%.1f" % (px(x), py(y)))
        out.append('<polyline fill="none" stroke="%s" stroke-width="1.5" points="%s"/>' % (colour, " ".join(points)))
        ly = TOP + 14 + 18 * i
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="3"/>'
                   % (LEFT + pw + 12, ly - 4, LEFT + pw + 32, ly - 4, colour))
        out.append('<text x="%d" y="%d">%s</text>' % (LEFT + pw + 38, ly, _escape(label)))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return True


def cdf_plot(path, title, xlabel, samples):
    """samples: list of (label, values). Cumulative share of samples at or below each value."""
    series = []
    for label, values in samples:
        values = sorted(values)
        if values:
            series.append((label, values, [100.0 * (i + 1) / len(values) for i in range(len(values))]))
    return line_plot(path, title, xlabel, "share of samples at or below (%)", series, steps=True)
