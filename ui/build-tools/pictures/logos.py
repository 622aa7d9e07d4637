"""The wordmark in white and black, the stacked logo (emblem over wordmark) and the page icon."""

from common import CAP, MINT, NAVY, STROKE, LAVENDER, emblem, svg, wordmark, wordmark_width

WIDE = (1181, 248)
STACKED = (1181, 791)


def wordmark_doc(colour):
    w, h = WIDE
    ww = wordmark_width()
    return svg(w, h, wordmark((w - ww) / 2, (h - CAP - STROKE) / 2, colour))


def stacked_doc(colour, accent=None):
    w, h = STACKED
    ww = wordmark_width()
    body = emblem(w / 2, 210, 470, colour, colour, accent or colour) + wordmark((w - ww) / 2, 560, colour)
    return svg(w, h, body)


def icon_doc():
    body = (f'<rect width="256" height="256" rx="60" fill="{NAVY}"/>'
            f'<rect x="6" y="6" width="244" height="244" rx="55" fill="none" stroke="{LAVENDER}" stroke-opacity="0.25" stroke-width="4"/>'
            + emblem(128, 86, 196, LAVENDER, "#ffffff", MINT))
    return svg(256, 256, body)
