#!/usr/bin/env python3
"""Draws every picture the page ships and writes them into ui/static, at the sizes and in
the formats the page lays out, and the program's own icon for the desktop into
packaging/icons (the hicolor theme's layout: one PNG per size and the SVG). Needs
rsvg-convert, pngquant and cwebp; the results are kept in the repository, so the build
itself needs none of them.

  python3 ui/build-tools/pictures/make.py
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import eq  # noqa: E402
import game  # noqa: E402
import logos  # noqa: E402
import products  # noqa: E402
import soundscapes  # noqa: E402
from common import NAVY, render_png, render_webp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "static")
ICONS = os.path.join(HERE, "..", "..", "..", "packaging", "icons", "hicolor")
# The program's identifier names its icon, its desktop entry and its window's class.
APP_ID = "com.tamri.desktop"
# The sizes the desktop asks an application icon for; the window carries them all.
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def out(*parts):
    return os.path.normpath(os.path.join(OUT, *parts))


def app_icons():
    """The page's icon as the program's icon: a PNG per size and the scalable SVG."""
    doc = logos.icon_doc()
    for size in ICON_SIZES:
        render_png(doc, os.path.normpath(os.path.join(ICONS, f"{size}x{size}", "apps", f"{APP_ID}.png")), size, size, 256)
    scalable = os.path.normpath(os.path.join(ICONS, "scalable", "apps", f"{APP_ID}.svg"))
    os.makedirs(os.path.dirname(scalable), exist_ok=True)
    with open(scalable, "w", encoding="utf-8") as f:
        f.write(doc + "\n")


def main():
    render_png(logos.icon_doc(), out("favicon.png"), 256, 256, 64)
    app_icons()
    render_png(logos.wordmark_doc("#ffffff"), out("assets", "logos", "tamri-wordmark-white.png"), 1181, 248, 16)
    render_png(logos.wordmark_doc(NAVY), out("assets", "logos", "tamri-wordmark-black.png"), 1181, 248, 16)
    render_png(logos.stacked_doc(NAVY), out("assets", "logos", "tamri-stacked-black.png"), 1181, 791, 16)

    for name, draw, key in (("QMX70.2", products.qmx702, "qmx702"), ("QMX40", products.qmx40, "qmx40")):
        doc = draw()
        render_png(doc, out("assets", "products", f"{name}-hi.png"), 1080, 1080, 256)
        render_webp(doc, out("assets", "products", f"{key}.webp"), 640, 640)
    render_webp(products.dongle(), out("assets", "products", "dongle.webp"), 720, 438)

    for name, draw in eq.PRESETS.items():
        render_webp(draw(), out("assets", "eq-presets", f"{name}.webp"), 768, 512)
    for theme in ("light", "dark"):
        render_webp(eq.default_card(theme), out("assets", "eq-default", f"eq-default-{theme}.webp"), 600, 600)

    for lang in game.SIGN:
        render_webp(game.intro(lang), out("assets", "game-intro", f"game-intro-{lang}.webp"), 768, 1152)

    for track, draw in soundscapes.TRACKS.items():
        picture = draw()
        render_webp(picture[0], out("assets", "soundscapes", f"{track}.webp"), 1600, 640)
        render_webp(soundscapes.thumb(picture), out("assets", "soundscapes", f"{track}-thumb.webp"), 160, 160)


if __name__ == "__main__":
    main()
