"""The pictures of the built-in soundscapes (1600 x 640) with the square part that their
thumbnails show."""

import math
import random

from common import blur, linear, radial, svg

W, H = 1600, 640


def cloud(cx, cy, scale, fill, opacity=1.0, seed=0):
    rng = random.Random(seed)
    puffs = "".join(
        f'<circle cx="{cx + dx * scale:.0f}" cy="{cy + dy * scale:.0f}" r="{r * scale:.0f}"/>'
        for dx, dy, r in [(0, 0, 90), (-110, 25, 70), (110, 20, 75), (-190, 50, 50), (195, 52, 52), (50, -40, 70), (-60, -30, 60)]
        + [(rng.uniform(-150, 150), rng.uniform(20, 60), rng.uniform(40, 60)) for _ in range(3)])
    return f'<g fill="{fill}" opacity="{opacity}">{puffs}</g>'


def rain_and_thunder():
    rng = random.Random(11)
    defs = linear("sky", [(0, "#0d1424"), (0.6, "#24324d"), (1, "#3a4a66")]) + blur("b", 14) + blur("glow", 22) + \
        linear("ground", [(0, "#0b111d"), (1, "#05080f")])
    bolt = "M905 170L860 300L905 300L850 470L960 270L910 270L955 170Z"
    rain = "".join(
        f'<line x1="{x:.0f}" y1="{y:.0f}" x2="{x - 14:.0f}" y2="{y + l:.0f}" stroke-opacity="{o:.2f}"/>'
        for x, y, l, o in ((rng.uniform(0, W + 60), rng.uniform(-40, H), rng.uniform(30, 60), rng.uniform(0.15, 0.5))
                           for _ in range(420)))
    body = f'''<rect width="{W}" height="{H}" fill="url(#sky)"/>
  <ellipse cx="910" cy="240" rx="260" ry="170" fill="#8fb4ff" opacity="0.25" filter="url(#glow)"/>
  <g filter="url(#b)">
    {cloud(300, 120, 1.3, "#2c3a55", 0.95, 1)}{cloud(820, 110, 1.6, "#34425f", 0.95, 2)}
    {cloud(1350, 130, 1.4, "#2a3752", 0.95, 3)}{cloud(560, 190, 1.1, "#1d2840", 0.9, 4)}{cloud(1120, 200, 1.2, "#1b253b", 0.9, 5)}
  </g>
  <path d="{bolt}" fill="#cfe0ff" filter="url(#glow)" opacity="0.9"/>
  <path d="{bolt}" fill="#f5f8ff"/>
  <g stroke="#a9c1ea" stroke-width="2" stroke-linecap="round">{rain}</g>
  <path d="M0 520Q200 470 420 505T860 490T1260 500T1600 480V640H0Z" fill="url(#ground)"/>
  <g fill="#8fb4ff" opacity="0.18">{"".join(f'<ellipse cx="{rng.uniform(60, 1540):.0f}" cy="{rng.uniform(560, 620):.0f}" rx="{rng.uniform(40, 110):.0f}" ry="5"/>' for _ in range(10))}</g>'''
    return svg(W, H, body, defs=defs), 600


def pre_jazz_fest():
    rng = random.Random(5)
    defs = linear("sky", [(0, "#2d1b4e"), (0.55, "#8a3d6b"), (1, "#f29a5c")]) + blur("glow", 8) + \
        radial("stage", [(0, "#ffcf7a"), (1, "#a4522c")], 0.5, 0.3, 0.8)

    def lights(y0, sag, count):
        bulbs, path = [], f"M0 {y0}"
        for i in range(count):
            x0, x1 = i * W / count, (i + 1) * W / count
            path += f"Q{(x0 + x1) / 2:.0f} {y0 + sag} {x1:.0f} {y0}"
            for k in range(1, 6):
                t = k / 6
                x = x0 + (x1 - x0) * t
                y = y0 + 2 * sag * t * (1 - t)
                bulbs.append((x, y + 10))
        glow = "".join(f'<circle cx="{x:.0f}" cy="{y:.0f}" r="14"/>' for x, y in bulbs)
        core = "".join(f'<circle cx="{x:.0f}" cy="{y:.0f}" r="6"/>' for x, y in bulbs)
        return (f'<path d="{path}" fill="none" stroke="#1a0f26" stroke-width="3"/>'
                f'<g fill="#ffd27a" opacity="0.55" filter="url(#glow)">{glow}</g><g fill="#fff1c9">{core}</g>')

    crowd = "".join(f'<circle cx="{x:.0f}" cy="{600 - rng.uniform(0, 30):.0f}" r="{rng.uniform(26, 38):.0f}"/>' for x in range(0, W + 40, 44))
    sax = ("M744 306C744 370 744 420 758 444C772 468 806 462 812 436L820 398"
           "L806 392L812 376L862 384L850 398L838 400L832 444C822 494 756 502 734 458C716 424 718 366 720 306Z"
           "M720 306L744 306L740 290C736 276 722 268 704 270L690 274L692 284L706 282C716 281 722 286 722 294Z")
    body = f'''<rect width="{W}" height="{H}" fill="url(#sky)"/>
  <circle cx="1300" cy="430" r="110" fill="#ffc07a" opacity="0.55"/>
  <path d="M0 470Q300 420 600 455T1200 440T1600 450V640H0Z" fill="#3b1d3f"/>
  <rect x="560" y="280" width="480" height="230" fill="url(#stage)"/>
  <path d="M520 290L800 170L1080 290Z" fill="#2a1530"/>
  <rect x="540" y="280" width="24" height="240" fill="#2a1530"/><rect x="1036" y="280" width="24" height="240" fill="#2a1530"/>
  <rect x="520" y="500" width="560" height="30" fill="#2a1530"/>
  <g fill="#2a1530">
    <path d="{sax}"/>
    <ellipse cx="905" cy="450" rx="40" ry="52"/><ellipse cx="905" cy="395" rx="30" ry="36"/>
    <rect x="900" y="300" width="10" height="70"/><rect x="896" y="290" width="18" height="16" rx="4"/>
    <ellipse cx="640" cy="470" rx="42" ry="30"/><ellipse cx="640" cy="420" rx="26" ry="12"/>
    <rect x="636" y="340" width="8" height="80"/><ellipse cx="640" cy="340" rx="40" ry="7"/>
  </g>
  {lights(70, 60, 3)}
  <g fill="#170c20">{crowd}</g>
  <rect y="600" width="{W}" height="40" fill="#170c20"/>'''
    return svg(W, H, body, defs=defs), 480


def kuolontahti_atmos():
    rng = random.Random(23)
    defs = radial("space", [(0, "#1b1238"), (1, "#05040c")], 0.45, 0.5, 0.8) + blur("neb", 60) + \
        radial("planet", [(0, "#3a2f4f"), (0.7, "#15101f"), (1, "#06040a")], 0.35, 0.3, 0.75) + \
        radial("rim", [(0.86, "#ff4d3a", 0), (0.97, "#ff4d3a", 0.75), (1, "#ff4d3a", 0)]) + blur("glow", 16) + \
        ""
    stars = "".join(
        f'<circle cx="{rng.uniform(0, W):.0f}" cy="{rng.uniform(0, H):.0f}" r="{rng.choice([0.8, 1.2, 1.6, 2.4]):.1f}" opacity="{rng.uniform(0.3, 1):.2f}"/>'
        for _ in range(380))
    body = f'''<rect width="{W}" height="{H}" fill="url(#space)"/>
  <g filter="url(#neb)" opacity="0.55">
    <ellipse cx="380" cy="260" rx="320" ry="150" fill="#4a2a8a"/><ellipse cx="620" cy="420" rx="260" ry="120" fill="#1d6f7a"/>
    <ellipse cx="1350" cy="120" rx="260" ry="110" fill="#6a1f4f"/>
  </g>
  <g fill="#fff">{stars}</g>
  <circle cx="1060" cy="330" r="300" fill="url(#rim)" filter="url(#glow)"/>
  <circle cx="1060" cy="330" r="270" fill="url(#planet)"/>
  <g fill="none" stroke="#ff5a32" stroke-linecap="round" stroke-linejoin="round">
    <path d="M860 200L930 250L905 320L990 380L980 470" stroke-width="5" opacity="0.85"/>
    <path d="M930 250L1040 230L1110 290L1220 270" stroke-width="4" opacity="0.7"/>
    <path d="M1110 290L1090 380L1170 450L1260 430" stroke-width="4" opacity="0.6"/>
    <path d="M990 380L1090 380" stroke-width="3" opacity="0.5"/>
  </g>
  <g fill="none" stroke="#ff9a5c" stroke-width="14" opacity="0.25" filter="url(#glow)">
    <path d="M860 200L930 250L905 320L990 380L980 470"/><path d="M930 250L1040 230L1110 290L1220 270"/>
  </g>
  <g fill="#000" opacity="0.35">
    <ellipse cx="1180" cy="190" rx="34" ry="26"/><ellipse cx="1240" cy="360" rx="22" ry="18"/><ellipse cx="1010" cy="520" rx="28" ry="14"/>
  </g>
  <circle cx="560" cy="150" r="46" fill="#2b2440"/>
  <path d="M514 150A46 46 0 0 1 606 150A46 30 0 0 0 514 150Z" fill="#ffb08a" opacity="0.35"/>'''
    return svg(W, H, body, defs=defs), 740


def rethymno():
    defs = linear("sky", [(0, "#5fb4e8"), (0.7, "#bfe4f5"), (1, "#f5e9c9")]) + linear("sea", [(0, "#1f7fb0"), (1, "#0d4a73")]) + \
        linear("tower", [(0, "#e9d9b8"), (1, "#b89a6c")], 0, 0, 1, 0) + radial("sun", [(0, "#fff6d0"), (1, "#ffd36b")])
    rng = random.Random(9)
    houses = []
    x = 0
    while x < 760:
        w = rng.randint(60, 110)
        h = rng.randint(70, 150)
        colour = rng.choice(["#f3ead8", "#e9c48f", "#f0dcb8", "#d98c5f", "#f6f1e7"])
        houses.append(f'<rect x="{x}" y="{420 - h}" width="{w}" height="{h + 20}" fill="{colour}"/>')
        houses.append(f'<path d="M{x - 6} {420 - h}L{x + w / 2} {420 - h - 26}L{x + w + 6} {420 - h}Z" fill="#b5553a"/>')
        for wy in range(420 - h + 18, 400, 34):
            for wx in range(x + 12, x + w - 20, 28):
                houses.append(f'<rect x="{wx}" y="{wy}" width="12" height="18" fill="#2f6f95"/>')
        x += w
    waves = "".join(f'<path d="M{x0} {y}q20 -8 40 0t40 0" fill="none" stroke="#ffffff" stroke-opacity="0.35" stroke-width="3"/>'
                    for x0, y in ((rng.uniform(0, W), rng.uniform(450, 630)) for _ in range(60)))
    body = f'''<rect width="{W}" height="{H}" fill="url(#sky)"/>
  <circle cx="1420" cy="130" r="70" fill="url(#sun)"/>
  <path d="M0 380L160 300L320 350L520 250L760 340L980 290L1200 360L1600 320V430H0Z" fill="#8fa9b8" opacity="0.6"/>
  <rect y="420" width="{W}" height="{H - 420}" fill="url(#sea)"/>
  {"".join(houses)}
  <rect x="0" y="420" width="780" height="26" fill="#c8b08a"/>
  <path d="M780 432H1150V452H780Z" fill="#c8b08a"/>
  <path d="M1120 452L1132 250H1188L1200 452Z" fill="url(#tower)"/>
  <rect x="1120" y="236" width="80" height="16" fill="#9c7d52"/>
  <rect x="1136" y="196" width="48" height="40" fill="#f7e7a0" stroke="#6c5233" stroke-width="5"/>
  <path d="M1130 196L1160 168L1190 196Z" fill="#6c5233"/>
  <path d="M1184 214L1420 180V250Z" fill="#fff6c4" opacity="0.35"/>
  <path d="M1126 330H1194M1124 380H1196" stroke="#9c7d52" stroke-width="6"/>
  <path d="M1480 470h90l-10 18h-74z" fill="#f6f1e7"/><path d="M1522 470V420L1556 466Z" fill="#fff"/>
  {waves}'''
    return svg(W, H, body, defs=defs), 840


def one_drone_to_rule():
    defs = radial("bg", [(0, "#2a1a05"), (1, "#050302")], 0.5, 0.5, 0.7) + blur("glow", 18) + \
        linear("gold", [(0, "#fff2b8"), (0.5, "#e6a83a"), (1, "#8a5a12")], 0, 0, 1, 1)
    cx, cy = 800, 320
    rings = "".join(f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="none" stroke="#e6a83a" stroke-opacity="{0.5 - i * 0.05:.2f}" stroke-width="{3 - i * 0.2:.1f}"/>'
                    for i, r in enumerate(range(190, 720, 60)))
    wave = "M0 320" + "".join(f"L{x} {320 + 40 * math.sin(x / 80) * math.exp(-((x - 800) / 700) ** 2):.1f}" for x in range(10, W + 10, 10))
    body = f'''<rect width="{W}" height="{H}" fill="url(#bg)"/>
  {rings}
  <path d="{wave}" fill="none" stroke="#ffcf6b" stroke-opacity="0.5" stroke-width="4"/>
  <circle cx="{cx}" cy="{cy}" r="135" fill="none" stroke="#ffb43a" stroke-width="40" opacity="0.7" filter="url(#glow)"/>
  <circle cx="{cx}" cy="{cy}" r="135" fill="none" stroke="url(#gold)" stroke-width="34"/>
  <circle cx="{cx}" cy="{cy}" r="118" fill="none" stroke="#5a3a0a" stroke-width="4" opacity="0.6"/>
  <path d="M{cx - 120} {cy - 62}A135 135 0 0 1 {cx + 60} {cy - 121}" fill="none" stroke="#fffbe6" stroke-width="6" stroke-linecap="round" opacity="0.8"/>'''
    return svg(W, H, body, defs=defs), 480


TRACKS = {
    "rain_and_thunder": rain_and_thunder,
    "pre_jazz_fest": pre_jazz_fest,
    "kuolontahti_atmos": kuolontahti_atmos,
    "rethymno": rethymno,
    "one_drone_to_rule": one_drone_to_rule,
}


def thumb(doc_and_left):
    """The square part of a picture that the thumbnail shows (its left edge given)."""
    doc, left = doc_and_left
    head, rest = doc.split(">", 1)
    head = head.replace(f'width="{W}" height="{H}" viewBox="0 0 {W} {H}"', f'width="{H}" height="{H}" viewBox="{left} 0 {H} {H}"')
    return head + ">" + rest
