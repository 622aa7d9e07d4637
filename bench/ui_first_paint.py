#!/usr/bin/env python3
"""Cold start to the first real screen of the program's window, against a bare WebKitGTK
window that serves one page (bench_bare_webview), measured the same way in the same run.

A start is timed from asking WebKitWebDriver for a session (which starts the window's
program on a fresh profile) until the first screen is really there: for the program, the
first-run step's controls laid out with the page's style sheet applied (not just a header
or unstyled text); for the bare window, its heading (it has no style sheet); in both, once that is seen, two more
frames (so that it has been painted). The pages are looked at every few milliseconds, so
both sides are late by the same look interval. The starts come in pairs, one of each, the
order alternating; the report gives both sides' medians with their spread, the engine's
own first-contentful-paint entry beside them, and the per-pair ratios, their median last.
The target is at most 1.1.

  python3 bench/ui_first_paint.py --app build/src/tamri-app --bare build/bench/bench_bare_webview
"""

import argparse
import statistics
import sys

from page_pairs import BARE_SCREEN, PROGRAM_SCREEN, Display, first_screen, load, spread

FIRST_PAINT = """
const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
return p ? performance.timeOrigin + p.startTime : null;"""


def one_start(session, selector, styled):
    """(ms to the first real screen, ms to the engine's first contentful paint)."""
    asked = session.start() * 1000
    try:
        shown = first_screen(session, selector, styled)
        painted = session.execute(FIRST_PAINT)
        return shown - asked, (painted - asked) if painted else float("nan")
    finally:
        session.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--pairs", type=int, default=9)
    opts = parser.parse_args()

    print(f"at start: {load()}")
    display = Display()
    screen = {"program": [], "bare": []}
    paint = {"program": [], "bare": []}
    ratios = []
    try:
        sides = {"program": (display.session(opts.app), PROGRAM_SCREEN, True),
                 "bare": (display.session(opts.bare), BARE_SCREEN, False)}
        # One start of each first, not counted: both then start with warm disk caches.
        for side in sides.values():
            one_start(*side)
        for pair in range(opts.pairs):
            order = ("program", "bare") if pair % 2 == 0 else ("bare", "program")
            got = {side: one_start(*sides[side]) for side in order}
            for side in order:
                screen[side].append(got[side][0])
                paint[side].append(got[side][1])
            ratios.append(got["program"][0] / got["bare"][0])
    finally:
        display.close()

    print(f"at end:   {load()}")
    print(f"program      first real screen after {spread(screen['program'], ' ms', 1)}")
    print(f"bare webview first real screen after {spread(screen['bare'], ' ms', 1)}")
    print(f"program      first contentful paint after {spread(paint['program'], ' ms', 1)}")
    print(f"bare webview first contentful paint after {spread(paint['bare'], ' ms', 1)}")
    print(f"per-pair ratios: {' '.join(f'{r:.2f}' for r in ratios)}")
    ratio = statistics.median(ratios)
    print(f"ratio {ratio:.3f} (median of {len(ratios)} pairs; target at most 1.1): "
          f"{'within' if ratio <= 1.1 else 'OVER'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
