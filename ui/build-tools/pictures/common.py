"""Shared pieces of the page's pictures: the palette, the wordmark, the emblem and the
rendering of an SVG text into PNG or WebP files."""

import os
import subprocess
import tempfile

NAVY = "#15233e"
NIGHT = "#14132a"
LAVENDER = "#b4bbe8"
ICE = "#c4d6e6"
MIST = "#e8edef"
MINT = "#6fd3a3"
ROSE = "#f2a0ad"


def svg(width, height, body, view=None, defs=""):
    """A whole SVG document; `view` is the (x, y, w, h) shown, the full canvas by default."""
    vx, vy, vw, vh = view or (0, 0, width, height)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="{vx} {vy} {vw} {vh}"><defs>{defs}</defs>{body}</svg>')


def linear(gid, stops, x1=0, y1=0, x2=0, y2=1):
    """A linear gradient over the bounding box; stops are (offset, colour[, opacity])."""
    s = "".join(f'<stop offset="{o}" stop-color="{c}"' + (f' stop-opacity="{a[0]}"' if a else "") + "/>"
                for o, c, *a in stops)
    return f'<linearGradient id="{gid}" x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}">{s}</linearGradient>'


def radial(gid, stops, cx=0.5, cy=0.5, r=0.5, fx=None, fy=None):
    s = "".join(f'<stop offset="{o}" stop-color="{c}"' + (f' stop-opacity="{a[0]}"' if a else "") + "/>"
                for o, c, *a in stops)
    focus = f' fx="{fx}" fy="{fy}"' if fx is not None else ""
    return f'<radialGradient id="{gid}" cx="{cx}" cy="{cy}" r="{r}"{focus}>{s}</radialGradient>'


def blur(fid, deviation):
    return (f'<filter id="{fid}" x="-50%" y="-50%" width="200%" height="200%">'
            f'<feGaussianBlur stdDeviation="{deviation}"/></filter>')


# The wordmark: the five letters of the maker's name drawn as strokes of one width on a
# 168-unit cap height, cut flat at the top and bottom of the letters' band, so that it
# needs no typeface. Strokes that end on the band's edges run past them and are cut there.
CAP = 168
STROKE = 38
OVER = 60
LETTERS = {
    # letter: (advance, path in a box whose top-left is 0,0)
    "T": (150, f"M0 0H150M75 0V{CAP + OVER}"),
    "A": (176, f"M{-OVER * 88 / CAP:.1f} {CAP + OVER}L88 0L{176 + OVER * 88 / CAP:.1f} {CAP + OVER}M30 116H146"),
    "M": (196, f"M0 {CAP + OVER}V0L98 112L196 0V{CAP + OVER}"),
    "R": (150, f"M0 {CAP + OVER}V0H84A46 46 0 0 1 84 92H0M70 92L{150 + OVER * 80 / 76:.1f} {CAP + OVER}"),
    "I": (0, f"M0 {-OVER}V{CAP + OVER}"),
}
GAP = 60
KERN = {"TA": -44, "AM": 22, "RI": 26}


def _advances():
    pen, out = STROKE / 2, []
    for i, c in enumerate("TAMRI"):
        out.append(pen)
        pen += LETTERS[c][0] + GAP + KERN.get("TAMRI"[i:i + 2], 0)
    return out


def wordmark_width():
    return _advances()[-1] + STROKE / 2


_clips = 0


def wordmark(x, y, colour, scale=1.0):
    """The wordmark with its top-left corner at x, y (its height is CAP + STROKE)."""
    parts = [f'<path transform="translate({pen:.1f} {STROKE / 2:.1f})" d="{LETTERS[c][1]}"/>'
             for pen, c in zip(_advances(), "TAMRI")]
    global _clips
    _clips += 1
    cid = f"band{_clips}"
    return (f'<clipPath id="{cid}"><rect x="-10" y="0" width="{wordmark_width() + 20}" height="{CAP + STROKE}"/></clipPath>'
            f'<g transform="translate({x} {y}) scale({scale})"><g clip-path="url(#{cid})" fill="none" stroke="{colour}" '
            f'stroke-width="{STROKE}" stroke-linejoin="miter" stroke-miterlimit="10" stroke-linecap="butt">'
            + "".join(parts) + "</g></g>")


def emblem(cx, cy, size, band, cups, bars):
    """The emblem: a headband arc with two ear cups around three level bars, `size` wide."""
    s = size / 200
    return f'''<g transform="translate({cx} {cy}) scale({s:.4f})">
  <path d="M-78 20A78 78 0 0 1 78 20" fill="none" stroke="{band}" stroke-width="16" stroke-linecap="round"/>
  <rect x="-98" y="6" width="40" height="72" rx="18" fill="{cups}"/>
  <rect x="58" y="6" width="40" height="72" rx="18" fill="{cups}"/>
  <rect x="-30" y="20" width="14" height="44" rx="7" fill="{bars}"/>
  <rect x="-7" y="0" width="14" height="84" rx="7" fill="{bars}"/>
  <rect x="16" y="30" width="14" height="24" rx="7" fill="{bars}"/>
</g>'''


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def render_png(doc, path, width, height, colours=None):
    """Rasterises `doc`; with `colours` the result is reduced to a palette of that size."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "p.svg")
        with open(src, "w", encoding="utf-8") as f:
            f.write(doc)
        raw = os.path.join(tmp, "p.png")
        run("rsvg-convert", "-w", str(width), "-h", str(height), src, "-o", raw)
        if colours:
            run("pngquant", "--force", "--speed", "1", "--strip", str(colours), "--output", path, raw)
        else:
            os.replace(raw, path)


def render_webp(doc, path, width, height, quality=78):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "p.svg")
        with open(src, "w", encoding="utf-8") as f:
            f.write(doc)
        raw = os.path.join(tmp, "p.png")
        run("rsvg-convert", "-w", str(width), "-h", str(height), src, "-o", raw)
        run("cwebp", "-quiet", "-q", str(quality), "-m", "6", "-alpha_q", "90", "-sharp_yuv", raw, "-o", path)
