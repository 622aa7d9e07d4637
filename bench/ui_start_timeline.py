#!/usr/bin/env python3
"""Where the start of the program's window goes, beside a bare WebKitGTK window started the
same way in the same run (pairs, the order alternating, each start on a fresh profile):
the engine's own timings of the page (the document's request and response, parsing, the
style sheets, the scripts, the load event, the first contentful paint), the first real
screen laid out and two frames painted after it (as the start-up benchmark times it), and
the page's own start-up marks ("tamri:..."), each as the time since WebKitWebDriver was
asked for the session. Prints the median and the spread (lowest-highest) of each
milestone over the runs; a diagnostic, no target.

  python3 bench/ui_start_timeline.py --app build/src/tamri-app --bare build/bench/bench_bare_webview
"""

import argparse
import statistics
import sys
import time

from page_pairs import BARE_SCREEN, PROGRAM_SCREEN, Display, first_screen, load, wait_until

# Done once the load event has ended, the first contentful paint is in and the page has
# marked its start (the bare page has no marks: its load and paint are enough).
SETTLED = """
const nav = performance.getEntriesByType('navigation')[0];
const painted = performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint');
const started = !location.protocol.startsWith('app') || performance.getEntriesByName('tamri:ready').length > 0
  || document.documentElement.dataset.ready === '1';
return Boolean(nav && nav.loadEventEnd > 0 && painted && started);"""

COLLECT = """
const nav = performance.getEntriesByType('navigation')[0];
const out = { origin: performance.timeOrigin, points: {}, resources: [] };
for (const key of ['responseStart', 'responseEnd', 'domInteractive', 'domContentLoadedEventEnd', 'loadEventEnd'])
  out.points[key] = nav[key];
for (const e of performance.getEntriesByType('paint')) out.points[e.name] = e.startTime;
for (const e of performance.getEntriesByType('mark')) if (e.name.startsWith('tamri:')) out.points[e.name] = e.startTime;
for (const e of performance.getEntriesByType('resource'))
  out.resources.push({ name: e.name, type: e.initiatorType, start: e.startTime, end: e.responseEnd });
return out;"""


def resource_kind(entry):
    name = entry["name"].split("?")[0]
    if name.endswith(".css"):
        return "style sheets in"
    if name.endswith(".js"):
        return "scripts in"
    if name.endswith(".woff2"):
        return "fonts in"
    return "other files in"


def one_start(session, selector, styled):
    """Every milestone of one start (ms since the session was asked for), and how many
    files of each kind the page fetched."""
    started = session.start() * 1000
    try:
        screen = first_screen(session, selector, styled)
        wait_until(session, SETTLED, look=0.02)
        # Late files (pictures, fonts) land in the timings too.
        time.sleep(0.3)
        got = session.execute(COLLECT)
    finally:
        session.stop()
    shift = got["origin"] - started
    points = {"navigation start": 0.0, "first real screen + 2 frames": screen - got["origin"]}
    points.update(got["points"])
    counts = {}
    for entry in got["resources"]:
        kind = resource_kind(entry)
        points[kind] = max(points.get(kind, 0.0), entry["end"])
        counts[kind] = counts.get(kind, 0) + 1
    return {name: value + shift for name, value in points.items()
            if value and value > 0 or name == "navigation start"}, counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=7)
    opts = parser.parse_args()

    print(f"at start: {load()}")
    display = Display()
    runs = {"app": [], "bare": []}
    counts = {}
    try:
        sides = {"app": (display.session(opts.app), PROGRAM_SCREEN, True),
                 "bare": (display.session(opts.bare), BARE_SCREEN, False)}
        # One start of each first, not counted: both then start with warm disk caches.
        for side in sides.values():
            one_start(*side)
        for pair in range(opts.runs):
            for side in (("app", "bare") if pair % 2 == 0 else ("bare", "app")):
                points, got = one_start(*sides[side])
                runs[side].append(points)
                if side == "app":
                    counts = got
    finally:
        display.close()

    print(f"at end:   {load()}")
    print(f"{opts.runs} pairs; ms since the session was asked for: median (lowest-highest)")
    if counts:
        print("files the program's page fetched: " + ", ".join(f"{n} {k.split(' ')[0]}" for k, n in sorted(counts.items())))
    names = sorted({n for r in runs["app"] + runs["bare"] for n in r},
                   key=lambda n: statistics.median([r[n] for r in runs["app"] if n in r] or [r[n] for r in runs["bare"]]))
    print(f"{'milestone':<28} {'program':>26} {'bare window':>26}")
    for name in names:
        cells = []
        for side in ("app", "bare"):
            values = [r[name] for r in runs[side] if name in r]
            cells.append(f"{statistics.median(values):7.1f} ({min(values):6.1f}-{max(values):6.1f})" if values else "")
        print(f"{name:<28} {cells[0]:>26} {cells[1]:>26}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
