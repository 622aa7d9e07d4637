#!/usr/bin/env python3
"""Start to the first real screen of the program's window, against a bare WebKitGTK window
that serves one page (bench_bare_webview), measured the same way in the same run, for the
two starts a user meets:

- the first start after installation: every profile folder emptied before the start, the
  engine's caches among them (it then builds its compiled filter and shader programs, its
  compiled scripts and its disk cache anew);
- the ordinary start, as on every later start: the profile and the engine's caches kept
  from the starts before (one uncounted start fills them).

A start is timed from asking WebKitWebDriver for a session (which starts the window's
program) until the first screen is really there: for the program, the first-run step's
controls laid out with the page's style sheet applied (not just a header or unstyled
text); for the bare window, its heading (it has no style sheet); in both, once that is
seen, two more frames (so that it has been painted). The pages are looked at every few
milliseconds, so both sides are late by the same look interval. The starts come in pairs,
one of each side, the order alternating, the two kinds of start interleaved; the report
gives, for each kind, both sides' medians with their spread, the engine's own
first-contentful-paint entry beside them, and the per-pair ratios, their median last.
The ordinary start's target is at most 1.1.

  python3 bench/ui_first_paint.py --app build/src/tamri-app --bare build/bench/bench_bare_webview
"""

import argparse
import statistics
import sys

from page_pairs import BARE_SCREEN, PROGRAM_SCREEN, Display, first_screen, load, spread

FIRST_PAINT = """
const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
return p ? performance.timeOrigin + p.startTime : null;"""

TARGET = 1.1
KINDS = {"first": "first start (caches emptied)", "ordinary": "ordinary start (caches kept)"}


def one_start(session, selector, styled, fresh):
    """(ms to the first real screen, ms to the engine's first contentful paint)."""
    asked = session.start(fresh=fresh) * 1000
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
    screen = {kind: {"program": [], "bare": []} for kind in KINDS}
    paint = {kind: {"program": [], "bare": []} for kind in KINDS}
    ratios = {kind: [] for kind in KINDS}
    try:
        # A session of its own for each side and kind of start: the ordinary start's
        # profile lives as long as its session.
        sides = {(kind, side): (display.session(binary), selector, styled, kind == "first")
                 for kind in KINDS
                 for side, binary, selector, styled in (("program", opts.app, PROGRAM_SCREEN, True),
                                                        ("bare", opts.bare, BARE_SCREEN, False))}
        # One start of each first, not counted: the disk caches of the system are warm for
        # both kinds, and the ordinary start's profile holds what a start leaves there.
        for side in sides.values():
            one_start(*side)
        for pair in range(opts.pairs):
            order = ("program", "bare") if pair % 2 == 0 else ("bare", "program")
            for kind in (KINDS if pair % 2 == 0 else reversed(KINDS)):
                got = {side: one_start(*sides[(kind, side)]) for side in order}
                for side in order:
                    screen[kind][side].append(got[side][0])
                    paint[kind][side].append(got[side][1])
                ratios[kind].append(got["program"][0] / got["bare"][0])
    finally:
        display.close()

    print(f"at end:   {load()}")
    for kind, title in KINDS.items():
        print(f"{title}, {opts.pairs} pairs:")
        print(f"  program      first real screen after {spread(screen[kind]['program'], ' ms', 1)}")
        print(f"  bare webview first real screen after {spread(screen[kind]['bare'], ' ms', 1)}")
        print(f"  program      first contentful paint after {spread(paint[kind]['program'], ' ms', 1)}")
        print(f"  bare webview first contentful paint after {spread(paint[kind]['bare'], ' ms', 1)}")
        print(f"  per-pair ratios: {' '.join(f'{r:.2f}' for r in ratios[kind])}")
        print(f"  ratio {spread(ratios[kind], '', 3)}")
    ratio = statistics.median(ratios["first"])
    print(f"first start: ratio {ratio:.3f} (median of {opts.pairs} pairs; no target: the engine builds its caches)")
    ratio = statistics.median(ratios["ordinary"])
    print(f"ordinary start: ratio {ratio:.3f} (median of {opts.pairs} pairs; target at most {TARGET}): "
          f"{'within' if ratio <= TARGET else 'OVER'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
