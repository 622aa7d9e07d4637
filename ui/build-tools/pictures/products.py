"""The two headsets and the USB dongle, each on a transparent ground with its own shadow.

QMX70.2: graphite oval cups on brushed-metal yokes, a stitched leather headband over a
metal band. QMX40: round blue cups straight on a one-piece ribbed band, no yokes, grey
fabric cushions."""

from common import blur, linear, radial, svg

SIZE = 1080


def shadow(cx, cy, rx, ry, opacity=0.22):
    return f'<ellipse cx="{cx}" cy="{cy}" rx="{rx}" ry="{ry}" fill="#000" opacity="{opacity}" filter="url(#soft)"/>'


def qmx702():
    defs = "".join([
        blur("soft", 18),
        linear("band", [(0, "#eef0f5"), (0.45, "#a9b0bf"), (1, "#6d7486")], 0, 0, 1, 0),
        linear("pad", [(0, "#3a4257"), (0.55, "#1f2435"), (1, "#141826")]),
        radial("shell", [(0, "#4a5370"), (0.7, "#262b3d"), (1, "#151925")], 0.42, 0.35, 0.75),
        linear("plate", [(0, "#d8dde6"), (0.35, "#9aa2b3"), (0.65, "#e6e9ef"), (1, "#7c8497")], 0, 0, 1, 1),
        linear("yoke", [(0, "#f4f5f8"), (0.5, "#aab1c0"), (1, "#5d6476")], 0, 0, 1, 0),
        radial("cushion", [(0, "#2b3042"), (0.8, "#1a1e2c"), (1, "#0e1019")], 0.5, 0.5, 0.6),
    ])

    def cup(cx, side):
        """One cup at centre cx; side is -1 (left) or 1 (right): the cushion shows towards the middle."""
        cy = 700
        inner = cx - side * 44
        return f'''
  <ellipse cx="{inner}" cy="{cy + 6}" rx="132" ry="196" fill="url(#cushion)"/>
  <ellipse cx="{inner}" cy="{cy + 6}" rx="132" ry="196" fill="none" stroke="#0a0c14" stroke-width="3" opacity="0.6"/>
  <path d="M{cx - 172} {cy} A172 224 0 0 1 {cx + 172} {cy}" fill="none" stroke="url(#yoke)" stroke-width="20" stroke-linecap="round"/>
  <ellipse cx="{cx}" cy="{cy}" rx="150" ry="205" fill="url(#shell)"/>
  <ellipse cx="{cx}" cy="{cy}" rx="150" ry="205" fill="none" stroke="#5c6580" stroke-width="6"/>
  <ellipse cx="{cx}" cy="{cy}" rx="134" ry="188" fill="none" stroke="#0d0f17" stroke-width="4" opacity="0.7"/>
  <ellipse cx="{cx}" cy="{cy - 6}" rx="92" ry="128" fill="url(#plate)"/>
  <ellipse cx="{cx}" cy="{cy - 6}" rx="92" ry="128" fill="none" stroke="#5f677a" stroke-width="3"/>
  <path d="M{cx - 38} {cy - 18}A38 38 0 0 1 {cx + 38} {cy - 18}" fill="none" stroke="#5f677a" stroke-width="9" stroke-linecap="round"/>
  <rect x="{cx - 4}" y="{cy - 40}" width="8" height="48" rx="4" fill="#5f677a"/>
  <circle cx="{cx - 172}" cy="{cy}" r="20" fill="url(#yoke)" stroke="#4c5366" stroke-width="3"/>
  <circle cx="{cx + 172}" cy="{cy}" r="20" fill="url(#yoke)" stroke="#4c5366" stroke-width="3"/>
  <g fill="#0b0d15" opacity="0.85">{"".join(f'<circle cx="{cx - 30 + 15 * i}" cy="{cy + 165}" r="4"/>' for i in range(5))}</g>
  <circle cx="{cx + side * 104}" cy="{cy - 120}" r="7" fill="#6fd3a3"/>'''

    body = f'''
  {shadow(540, 965, 400, 34)}
  <path d="M300 470C300 250 400 138 540 138C680 138 780 250 780 470" fill="none" stroke="url(#band)" stroke-width="28" stroke-linecap="round"/>
  <path d="M336 420C340 262 426 180 540 180C654 180 740 262 744 420" fill="none" stroke="url(#pad)" stroke-width="58" stroke-linecap="round"/>
  <path d="M336 420C340 262 426 180 540 180C654 180 740 262 744 420" fill="none" stroke="#4d5672" stroke-width="3" stroke-dasharray="12 10" transform="translate(0 -14)" opacity="0.9"/>
  <path d="M336 420C340 262 426 180 540 180C654 180 740 262 744 420" fill="none" stroke="#4d5672" stroke-width="3" stroke-dasharray="12 10" transform="translate(0 16)" opacity="0.5"/>
  <rect x="287" y="446" width="26" height="70" rx="8" fill="url(#yoke)"/>
  <rect x="767" y="446" width="26" height="70" rx="8" fill="url(#yoke)"/>
  <rect x="279" y="470" width="42" height="12" rx="4" fill="#4c5366"/>
  <rect x="759" y="470" width="42" height="12" rx="4" fill="#4c5366"/>
  {cup(300, -1)}
  {cup(780, 1)}'''
    return svg(SIZE, SIZE, body, defs=defs)


def qmx40():
    defs = "".join([
        blur("soft", 18),
        linear("band", [(0, "#5b79ab"), (0.5, "#34508a"), (1, "#22365e")], 0, 0, 1, 0),
        radial("shell", [(0, "#6f8fc4"), (0.65, "#3b5a92"), (1, "#233a66")], 0.4, 0.35, 0.75),
        radial("fabric", [(0, "#e3e6ec"), (0.75, "#c6cad4"), (1, "#9fa5b2")], 0.5, 0.45, 0.6),
        linear("slider", [(0, "#dfe3ea"), (1, "#8f97a8")], 0, 0, 1, 0),
    ])

    def cup(cx, side):
        cy = 712
        inner = cx - side * 40
        return f'''
  <circle cx="{inner}" cy="{cy + 8}" r="168" fill="url(#fabric)"/>
  <circle cx="{inner}" cy="{cy + 8}" r="168" fill="none" stroke="#8e94a1" stroke-width="3"/>
  <circle cx="{cx}" cy="{cy}" r="172" fill="url(#shell)"/>
  <circle cx="{cx}" cy="{cy}" r="172" fill="none" stroke="#1c2f54" stroke-width="5"/>
  <circle cx="{cx}" cy="{cy}" r="118" fill="none" stroke="#86a3d3" stroke-width="5" opacity="0.55"/>
  <circle cx="{cx}" cy="{cy}" r="46" fill="#2a4474"/>
  <circle cx="{cx}" cy="{cy}" r="46" fill="none" stroke="#9fb7dd" stroke-width="4" opacity="0.7"/>
  <path d="M{cx - 18} {cy + 6}A18 18 0 0 1 {cx + 18} {cy + 6}" fill="none" stroke="#dfe7f5" stroke-width="7" stroke-linecap="round"/>
  <ellipse cx="{cx - 60}" cy="{cy - 95}" rx="70" ry="26" transform="rotate(-35 {cx - 60} {cy - 95})" fill="#fff" opacity="0.12"/>'''

    body = f'''
  {shadow(540, 965, 420, 34)}
  <path d="M292 520C292 262 392 150 540 150C688 150 788 262 788 520" fill="none" stroke="#1c2f54" stroke-width="66" stroke-linecap="round"/>
  <path d="M292 520C292 262 392 150 540 150C688 150 788 262 788 520" fill="none" stroke="url(#band)" stroke-width="58" stroke-linecap="round"/>
  <path d="M300 480C304 272 398 166 540 166C682 166 776 272 780 480" fill="none" stroke="#7f9dd0" stroke-width="6" stroke-linecap="round" opacity="0.55"/>
  <g fill="#1c2f54" opacity="0.6">{"".join(f'<rect x="{x}" y="{y}" width="40" height="6" rx="3"/>' for x, y in ((272, 440), (272, 458), (272, 476), (768, 440), (768, 458), (768, 476)))}</g>
  <rect x="297" y="500" width="26" height="44" rx="6" fill="url(#slider)"/>
  <rect x="757" y="500" width="26" height="44" rx="6" fill="url(#slider)"/>
  {cup(310, -1)}
  {cup(770, 1)}'''
    return svg(SIZE, SIZE, body, defs=defs)


def dongle():
    """The USB-C dongle, lying at a slant: plug to the left, the pairing button with its
    light ring on top."""
    w, h = 720, 438
    defs = "".join([
        blur("soft", 12),
        blur("glow", 6),
        linear("top", [(0, "#3b4a6e"), (1, "#1e2944")]),
        linear("side", [(0, "#1a2339"), (1, "#0f1524")]),
        linear("plug", [(0, "#f1f3f7"), (0.5, "#b7bdc9"), (1, "#7d8596")]),
        radial("button", [(0, "#2c3958"), (1, "#182038")], 0.45, 0.4, 0.6),
    ])
    body = f'''
  <ellipse cx="372" cy="338" rx="270" ry="26" fill="#000" opacity="0.25" filter="url(#soft)"/>
  <g transform="rotate(-10 360 219)">
    <rect x="70" y="176" width="112" height="52" rx="14" fill="url(#plug)"/>
    <rect x="84" y="192" width="80" height="20" rx="10" fill="#5b6374"/>
    <rect x="90" y="198" width="68" height="8" rx="4" fill="#2d3240"/>
    <rect x="160" y="150" width="440" height="150" rx="46" fill="url(#side)"/>
    <rect x="160" y="132" width="440" height="140" rx="46" fill="url(#top)"/>
    <rect x="172" y="142" width="416" height="40" rx="20" fill="#fff" opacity="0.07"/>
    <circle cx="470" cy="202" r="46" fill="#6fd3a3" opacity="0.55" filter="url(#glow)"/>
    <circle cx="470" cy="202" r="40" fill="none" stroke="#6fd3a3" stroke-width="6"/>
    <circle cx="470" cy="202" r="32" fill="url(#button)"/>
    <path d="M454 210A16 16 0 0 1 486 210" fill="none" stroke="#b4bbe8" stroke-width="5" stroke-linecap="round"/>
    <path d="M236 186H286L240 226H290" fill="none" stroke="#6c7ba3" stroke-width="8" stroke-linejoin="round" stroke-linecap="round"/>
    <circle cx="566" cy="202" r="7" fill="#0b101d"/>
  </g>'''
    return svg(w, h, body, defs=defs)
