"""The pictures of the six built-in EQ sets (768 x 512) and of the default-sound card in
light and dark (600 x 600)."""

import math
import random

from common import blur, emblem, linear, radial, svg

W, H = 768, 512


def curve(points, close_to=None):
    """A smooth path through points (cubic segments with horizontal tangents)."""
    d = f"M{points[0][0]:.1f} {points[0][1]:.1f}"
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        mx = (x0 + x1) / 2
        d += f"C{mx:.1f} {y0:.1f} {mx:.1f} {y1:.1f} {x1:.1f} {y1:.1f}"
    if close_to is not None:
        d += f"V{close_to}H{points[0][0]:.1f}Z"
    return d


def studio_flat():
    """Two studio monitors either side of a desk of faders, and a flat line between them."""
    defs = linear("bg", [(0, "#1f3550"), (1, "#0e1a2b")]) + linear("cab", [(0, "#2c3b52"), (1, "#172233")]) + blur("g", 8)
    def monitor(x):
        return f'''<rect x="{x}" y="120" width="150" height="230" rx="18" fill="url(#cab)" stroke="#3e5270" stroke-width="3"/>
  <circle cx="{x + 75}" cy="175" r="24" fill="#0b1320" stroke="#8fb3d9" stroke-width="4"/>
  <circle cx="{x + 75}" cy="175" r="8" fill="#8fb3d9"/>
  <circle cx="{x + 75}" cy="275" r="52" fill="#0b1320" stroke="#8fb3d9" stroke-width="5"/>
  <circle cx="{x + 75}" cy="275" r="24" fill="#1b2a40" stroke="#5c7ea6" stroke-width="3"/>'''
    faders = "".join(
        f'<rect x="{250 + i * 38}" y="360" width="6" height="110" rx="3" fill="#2c3f5a"/>'
        f'<rect x="{238 + i * 38}" y="{398 + (i % 3) * 6 - (i % 2) * 10}" width="30" height="16" rx="4" fill="#c8d9ec"/>'
        for i in range(8))
    body = f'''<rect width="{W}" height="{H}" fill="url(#bg)"/>
  <g stroke="#ffffff" stroke-opacity="0.05">{"".join(f'<line x1="0" x2="{W}" y1="{y}" y2="{y}"/>' for y in range(40, H, 40))}</g>
  <rect x="0" y="330" width="{W}" height="{H - 330}" fill="#0a1422" opacity="0.6"/>
  {monitor(60)}{monitor(558)}
  <line x1="230" x2="538" y1="235" y2="235" stroke="#7fd1ff" stroke-width="10" opacity="0.5" filter="url(#g)"/>
  <line x1="230" x2="538" y1="235" y2="235" stroke="#bfe8ff" stroke-width="5" stroke-linecap="round"/>
  {"".join(f'<circle cx="{250 + i * 38}" cy="235" r="6" fill="#bfe8ff"/>' for i in range(8))}
  {faders}'''
    return svg(W, H, body, defs=defs)


def t3kno():
    """A neon grid running to the horizon under a striped sun, and a square wave."""
    defs = linear("bg", [(0, "#1a0b33"), (0.55, "#3a0f5c"), (1, "#0b0620")]) + \
        linear("sun", [(0, "#ffe36b"), (1, "#ff3fa4")]) + blur("g", 6)
    horizon = 300
    lines = "".join(f'<line x1="{384 + (x - 384) * 0.15:.1f}" y1="{horizon}" x2="{x}" y2="{H}"/>' for x in range(-420, 1200, 80))
    rows = "".join(f'<line x1="0" x2="{W}" y1="{horizon + (H - horizon) * (i / 8) ** 1.8:.1f}" y2="{horizon + (H - horizon) * (i / 8) ** 1.8:.1f}"/>'
                   for i in range(1, 9))
    stripes = "".join(f'<rect x="234" y="{180 + i * 22}" width="300" height="{4 + i * 2}" fill="#2a0b47"/>' for i in range(5))
    wave = "M40 200" + "".join(f"H{40 + 86 * (i + 1)}V{200 if i % 2 else 150}" for i in range(8))
    body = f'''<rect width="{W}" height="{H}" fill="url(#bg)"/>
  <circle cx="384" cy="{horizon}" r="150" fill="url(#sun)"/>
  {stripes}
  <rect x="0" y="{horizon}" width="{W}" height="{H - horizon}" fill="#12062a"/>
  <g stroke="#ff3fa4" stroke-width="2" opacity="0.8">{lines}{rows}</g>
  <path d="{wave}" fill="none" stroke="#3ff2ff" stroke-width="10" opacity="0.6" filter="url(#g)"/>
  <path d="{wave}" fill="none" stroke="#aefbff" stroke-width="4" stroke-linejoin="round"/>'''
    return svg(W, H, body, defs=defs)


def headbanger():
    """A lightning bolt through a jagged wave in front of an amplifier's grille."""
    defs = radial("bg", [(0, "#5a0d12"), (1, "#120306")], 0.5, 0.45, 0.75) + \
        linear("bolt", [(0, "#fff3b0"), (1, "#ffb020")]) + blur("g", 10) + \
        '<pattern id="grille" width="18" height="18" patternUnits="userSpaceOnUse"><circle cx="9" cy="9" r="3" fill="#000" opacity="0.45"/></pattern>'
    rng = random.Random(3)
    pts = [(x, 256 + rng.choice([-1, 1]) * rng.uniform(20, 120) * math.sin(x / 30) ** 2) for x in range(0, W + 24, 24)]
    jag = "M" + " L".join(f"{x:.0f} {y:.0f}" for x, y in pts)
    bolt = "M420 40L300 270H380L330 470L500 200H410L470 40Z"
    body = f'''<rect width="{W}" height="{H}" fill="url(#bg)"/>
  <rect width="{W}" height="{H}" fill="url(#grille)"/>
  <rect x="20" y="20" width="{W - 40}" height="{H - 40}" rx="24" fill="none" stroke="#2a0508" stroke-width="10"/>
  <path d="{jag}" fill="none" stroke="#ff4d4d" stroke-width="6" stroke-linejoin="bevel" opacity="0.85"/>
  <path d="{bolt}" fill="#ffb020" filter="url(#g)" opacity="0.8"/>
  <path d="{bolt}" fill="url(#bolt)" stroke="#1a0305" stroke-width="6" stroke-linejoin="round"/>'''
    return svg(W, H, body, defs=defs)


def street_beats():
    """A boombox in front of a city skyline at dusk, with level bars."""
    defs = linear("bg", [(0, "#ff8a4c"), (0.5, "#c2457a"), (1, "#3b1f5c")]) + linear("box", [(0, "#2b2f3d"), (1, "#14161f")])
    rng = random.Random(7)
    x, towers = 0, []
    while x < W:
        w = rng.randint(40, 90)
        h = rng.randint(90, 250)
        towers.append(f'<rect x="{x}" y="{330 - h}" width="{w}" height="{h + 10}"/>')
        for wy in range(330 - h + 14, 320, 22):
            for wx in range(x + 8, x + w - 10, 16):
                if rng.random() < 0.35:
                    towers.append(f'<rect x="{wx}" y="{wy}" width="7" height="9" fill="#ffd27a" opacity="0.8"/>')
        x += w + rng.randint(2, 10)
    def speaker(cx):
        return (f'<circle cx="{cx}" cy="390" r="62" fill="#0c0d12" stroke="#c9cfdd" stroke-width="6"/>'
                f'<circle cx="{cx}" cy="390" r="30" fill="#22252f" stroke="#6a7184" stroke-width="4"/><circle cx="{cx}" cy="390" r="9" fill="#c9cfdd"/>')
    bars = "".join(f'<rect x="{330 + i * 14}" y="{392 - h}" width="9" height="{h}" rx="2" fill="#7dffb3"/>'
                   for i, h in enumerate([18, 34, 26, 44, 30, 22, 38]))
    body = f'''<rect width="{W}" height="{H}" fill="url(#bg)"/>
  <circle cx="600" cy="150" r="60" fill="#ffe0a3" opacity="0.8"/>
  <g fill="#24143d">{"".join(towers)}</g>
  <rect x="0" y="330" width="{W}" height="{H - 330}" fill="#1b0f2e"/>
  <path d="M250 300Q384 230 518 300" fill="none" stroke="#c9cfdd" stroke-width="14" stroke-linecap="round"/>
  <rect x="190" y="300" width="388" height="176" rx="22" fill="url(#box)" stroke="#0b0c11" stroke-width="4"/>
  {speaker(265)}{speaker(503)}
  <rect x="320" y="330" width="128" height="74" rx="8" fill="#0c0d12"/>
  {bars}
  <g fill="#c9cfdd">{"".join(f'<rect x="{330 + i * 28}" y="420" width="18" height="10" rx="3"/>' for i in range(4))}</g>'''
    return svg(W, H, body, defs=defs)


def speak_and_books():
    """An open book, a studio microphone and a speech bubble, on warm paper."""
    defs = linear("bg", [(0, "#fbf1dd"), (1, "#efd9b4")]) + linear("page", [(0, "#fffaf0"), (1, "#f2e6cf")], 0, 0, 1, 0) + \
        linear("mic", [(0, "#5d6b86"), (0.5, "#c9d2e2"), (1, "#4a566e")], 0, 0, 1, 0)
    lines_l = "".join(f'<line x1="{110}" x2="{300 - (i % 3) * 20}" y1="{250 + i * 22}" y2="{246 + i * 22}"/>' for i in range(7))
    lines_r = "".join(f'<line x1="{334}" x2="{520 - (i % 4) * 18}" y1="{246 + i * 22}" y2="{250 + i * 22}"/>' for i in range(7))
    grille = "".join(f'<line x1="{592}" x2="{668}" y1="{150 + i * 14}" y2="{150 + i * 14}"/>' for i in range(8))
    body = f'''<rect width="{W}" height="{H}" fill="url(#bg)"/>
  <ellipse cx="330" cy="440" rx="280" ry="26" fill="#b8956a" opacity="0.35"/>
  <path d="M90 230Q200 200 317 236V430Q200 400 90 420Z" fill="url(#page)" stroke="#b08a5c" stroke-width="4"/>
  <path d="M544 230Q434 200 317 236V430Q434 400 544 420Z" fill="url(#page)" stroke="#b08a5c" stroke-width="4"/>
  <path d="M80 420Q200 398 317 440Q434 398 554 420V436Q434 414 317 456Q200 414 80 436Z" fill="#8a5a3c"/>
  <g stroke="#b59b7a" stroke-width="5" stroke-linecap="round">{lines_l}{lines_r}</g>
  <rect x="584" y="120" width="92" height="150" rx="46" fill="url(#mic)" stroke="#2f3747" stroke-width="5"/>
  <g stroke="#2f3747" stroke-width="3" opacity="0.55">{grille}</g>
  <path d="M566 220Q566 318 630 318Q694 318 694 220" fill="none" stroke="#2f3747" stroke-width="8" stroke-linecap="round"/>
  <rect x="624" y="318" width="12" height="96" fill="#2f3747"/>
  <rect x="580" y="410" width="100" height="16" rx="8" fill="#2f3747"/>
  <path d="M110 60H360Q384 60 384 84V150Q384 174 360 174H200L160 206V174H110Q86 174 86 150V84Q86 60 110 60Z" fill="#5b8def"/>
  <g fill="#fff">{"".join(f'<circle cx="{180 + i * 55}" cy="117" r="11"/>' for i in range(3))}</g>'''
    return svg(W, H, body, defs=defs)


def classical():
    """A concert hall's columns behind a staff of notes and the curves of a violin."""
    defs = linear("bg", [(0, "#4a1524"), (1, "#1c0810")]) + linear("gold", [(0, "#ffe4a3"), (1, "#c8953a")]) + \
        radial("light", [(0, "#ffd98a", 0.45), (1, "#ffd98a", 0)], 0.5, 0.2, 0.6)
    cols = "".join(f'<rect x="{40 + i * 120}" y="90" width="44" height="360" fill="#3a0f1c"/>'
                   f'<rect x="{30 + i * 120}" y="80" width="64" height="18" fill="#52182a"/>'
                   f'<rect x="{30 + i * 120}" y="440" width="64" height="18" fill="#52182a"/>' for i in range(7))
    staff = "".join(f'<line x1="60" x2="708" y1="{200 + i * 18}" y2="{200 + i * 18}"/>' for i in range(5))
    notes = [(170, 254), (250, 236), (330, 218), (410, 245), (490, 209), (570, 227)]
    heads = "".join(f'<ellipse cx="{x}" cy="{y}" rx="13" ry="9.5" transform="rotate(-20 {x} {y})"/>'
                    f'<rect x="{x + 10}" y="{y - 62}" width="4" height="62"/>' for x, y in notes)
    body = f'''<rect width="{W}" height="{H}" fill="url(#bg)"/>
  <rect width="{W}" height="{H}" fill="url(#light)"/>
  <path d="M0 90H{W}L{W} 60Q384 -20 0 60Z" fill="#52182a"/>
  {cols}
  <g stroke="#d9a955" stroke-width="3">{staff}</g>
  <path d="M92 248C60 200 120 170 110 220C104 250 80 260 96 290C110 316 130 280 100 262" fill="none" stroke="url(#gold)" stroke-width="6" stroke-linecap="round"/>
  <g fill="url(#gold)">{heads}</g>
  <path d="M574 165Q600 175 614 200" fill="none" stroke="url(#gold)" stroke-width="4"/>
  <g fill="none" stroke="url(#gold)" stroke-width="6" stroke-linecap="round" opacity="0.9">
    <path d="M240 330C220 350 226 380 250 384C272 388 262 420 240 424"/>
    <path d="M528 330C548 350 542 380 518 384C496 388 506 420 528 424"/>
  </g>
  <circle cx="240" cy="330" r="6" fill="url(#gold)"/><circle cx="240" cy="424" r="6" fill="url(#gold)"/>
  <circle cx="528" cy="330" r="6" fill="url(#gold)"/><circle cx="528" cy="424" r="6" fill="url(#gold)"/>'''
    return svg(W, H, body, defs=defs)


PRESETS = {
    "studio-flat": studio_flat,
    "t3kno": t3kno,
    "headbanger": headbanger,
    "street-beats": street_beats,
    "speak-and-books": speak_and_books,
    "classical": classical,
}


def default_card(theme):
    """The default sound: a headset above a gently shaped curve that settles to flat."""
    dark = theme == "dark"
    bg = ("#14132a", "#2a2857") if dark else ("#f4f7f9", "#c4d6e6")
    ink = "#b4bbe8" if dark else "#15233e"
    soft = "#3a3870" if dark else "#dfe8f0"
    accent = "#6fd3a3" if dark else "#2f7a5b"
    defs = radial("bg", [(0, bg[1]), (1, bg[0])], 0.5, 0.35, 0.75) + blur("g", 10) + \
        linear("under", [(0, accent, 0.25), (1, accent, 0)])
    pts = [(40 + i * 65, 420 - 30 * math.sin(i / 2.2) * math.exp(-i / 5)) for i in range(9)]
    grid = "".join(f'<line x1="40" x2="560" y1="{y}" y2="{y}"/>' for y in (360, 420, 480))
    body = f'''<rect width="600" height="600" fill="url(#bg)"/>
  <circle cx="300" cy="210" r="150" fill="{soft}" opacity="0.8"/>
  {emblem(300, 190, 240, ink, ink, accent)}
  <g stroke="{ink}" stroke-opacity="0.15" stroke-width="2">{grid}</g>
  <path d="{curve(pts, 520)}" fill="url(#under)"/>
  <path d="{curve(pts)}" fill="none" stroke="{accent}" stroke-width="12" opacity="0.35" filter="url(#g)"/>
  <path d="{curve(pts)}" fill="none" stroke="{accent}" stroke-width="6" stroke-linecap="round"/>
  {"".join(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="9" fill="{bg[0]}" stroke="{accent}" stroke-width="4"/>' for x, y in pts)}'''
    return svg(600, 600, body, defs=defs)
