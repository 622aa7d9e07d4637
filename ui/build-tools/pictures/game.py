"""The game's introduction (768 x 1152): the repair technician at the workbench under the
shop's sign, which is written in the picture's language, with the shipment of headphones
on the shelves behind, a few of them broken."""

from common import blur, linear, radial, svg

W, H = 768, 1152
SIGN = {"en": "REPAIR SHOP", "fi": "KORJAAMO", "de": "WERKSTATT"}


def headphones(x, y, size, colour, broken=False):
    s = size / 100
    crack = ('<path d="M-10 -40L4 -24L-6 -12L8 4" fill="none" stroke="#ff5a4d" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>'
             if broken else "")
    return f'''<g transform="translate({x} {y}) scale({s:.3f})">
  <path d="M-36 6A36 36 0 0 1 36 6" fill="none" stroke="{colour}" stroke-width="9" stroke-linecap="round"/>
  <rect x="-46" y="0" width="22" height="38" rx="10" fill="{colour}"/>
  <rect x="24" y="0" width="22" height="38" rx="10" fill="{colour}"/>
  {crack}
</g>'''


def intro(lang):
    defs = "".join([
        linear("wall", [(0, "#203154"), (1, "#15233e")]),
        radial("lamp", [(0, "#ffe3a0", 0.55), (1, "#ffe3a0", 0)], 0.5, 0.45, 0.55),
        linear("bench", [(0, "#b9875a"), (1, "#8a5d38")]),
        linear("front", [(0, "#7a5030"), (1, "#5a381f")]),
        linear("apron", [(0, "#74d9a9"), (1, "#4fb888")]),
        linear("sign", [(0, "#f7f2e6"), (1, "#e6dcc6")]),
        blur("soft", 10),
    ])
    shelf_rows = []
    for row, y in enumerate((300, 430, 560)):
        shelf_rows.append(f'<rect x="60" y="{y + 48}" width="648" height="14" rx="4" fill="#0e1830"/>')
        for col in range(5):
            broken = (row, col) in {(0, 3), (1, 0), (2, 2), (1, 4)}
            colour = ["#b4bbe8", "#c4d6e6", "#f2a0ad", "#6fd3a3", "#e9d7a8"][(row * 2 + col) % 5]
            shelf_rows.append(headphones(130 + col * 127, y, 80, colour, broken))
    text = SIGN[lang]
    size = 64 if len(text) <= 9 else 58
    body = f'''<rect width="{W}" height="{H}" fill="url(#wall)"/>
  <g stroke="#ffffff" stroke-opacity="0.04" stroke-width="2">{"".join(f'<line x1="0" x2="{W}" y1="{y}" y2="{y}"/>' for y in range(40, 700, 56))}</g>
  <rect x="84" y="56" width="600" height="150" rx="22" fill="#0e1830"/>
  <rect x="96" y="66" width="576" height="128" rx="16" fill="url(#sign)"/>
  <text x="384" y="154" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" font-size="{size}" letter-spacing="4" fill="#15233e">{text}</text>
  <line x1="200" y1="0" x2="200" y2="56" stroke="#0e1830" stroke-width="6"/><line x1="568" y1="0" x2="568" y2="56" stroke="#0e1830" stroke-width="6"/>
  {"".join(shelf_rows)}
  <ellipse cx="384" cy="760" rx="420" ry="320" fill="url(#lamp)"/>
  <!-- the technician -->
  <path d="M214 980C214 860 270 800 384 800C498 800 554 860 554 980Z" fill="#2b4a7a"/>
  <path d="M290 830C300 812 340 806 384 806C428 806 468 812 478 830L470 990H298Z" fill="url(#apron)"/>
  <path d="M330 806L352 860M438 806L416 860" stroke="#3a9b70" stroke-width="8" stroke-linecap="round"/>
  <rect x="358" y="740" width="52" height="72" rx="20" fill="#d9a27c"/>
  <circle cx="384" cy="690" r="86" fill="#e2b08a"/>
  <path d="M300 676C300 610 344 592 384 592C432 592 470 616 470 672C450 640 420 630 384 630C348 630 318 644 300 676Z" fill="#5a3a26"/>
  <path d="M296 664A92 92 0 0 1 472 664" fill="none" stroke="#15233e" stroke-width="14" stroke-linecap="round"/>
  <circle cx="346" cy="700" r="24" fill="#dfe9f5" stroke="#15233e" stroke-width="8"/>
  <circle cx="422" cy="700" r="24" fill="#dfe9f5" stroke="#15233e" stroke-width="8"/>
  <line x1="370" y1="698" x2="398" y2="698" stroke="#15233e" stroke-width="7"/>
  <circle cx="346" cy="702" r="8" fill="#15233e"/><circle cx="422" cy="702" r="8" fill="#15233e"/>
  <path d="M356 748Q384 770 412 748" fill="none" stroke="#8a4a32" stroke-width="7" stroke-linecap="round"/>
  <circle cx="384" cy="640" r="16" fill="#fff3c4" stroke="#15233e" stroke-width="6"/>
  <!-- arms at work -->
  <path d="M240 900C220 940 236 990 300 1000" fill="none" stroke="#2b4a7a" stroke-width="46" stroke-linecap="round"/>
  <path d="M528 900C548 940 532 990 468 1000" fill="none" stroke="#2b4a7a" stroke-width="46" stroke-linecap="round"/>
  <circle cx="306" cy="1000" r="26" fill="#e2b08a"/><circle cx="462" cy="1000" r="26" fill="#e2b08a"/>
  <!-- the bench -->
  <rect x="0" y="1000" width="{W}" height="34" fill="url(#bench)"/>
  <rect x="0" y="1034" width="{W}" height="{H - 1034}" fill="url(#front)"/>
  <g stroke="#4a2d17" stroke-opacity="0.4" stroke-width="3">{"".join(f'<line x1="{x}" y1="1040" x2="{x}" y2="{H}"/>' for x in range(64, W, 128))}</g>
  <ellipse cx="384" cy="1002" rx="120" ry="12" fill="#000" opacity="0.25" filter="url(#soft)"/>
  {headphones(384, 958, 120, "#f2f1f6")}
  <path d="M470 996L560 930" stroke="#c9cfdd" stroke-width="8" stroke-linecap="round"/>
  <path d="M560 930L604 900" stroke="#e2574c" stroke-width="18" stroke-linecap="round"/>
  <rect x="80" y="960" width="110" height="40" rx="8" fill="#e2574c"/><rect x="92" y="946" width="86" height="18" rx="6" fill="#b8433a"/>
  <circle cx="660" cy="980" r="24" fill="#6fd3a3" opacity="0.9"/><rect x="648" y="930" width="24" height="40" rx="4" fill="#c9cfdd"/>'''
    return svg(W, H, body, defs=defs)
