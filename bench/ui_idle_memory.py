#!/usr/bin/env python3
"""Memory of the program at idle, with the engine's processes it started (web and
network), against the bare WebKitGTK window (bench_bare_webview) with its own, measured the
same way in the same run.

Each pair starts both on fresh profiles (the order alternates), waits until the page is up,
leaves it alone for --idle seconds, and reads every process's /proc/<pid>/smaps_rollup:
RSS (what each process has in memory, shared pages counted in each), PSS (shared pages
divided among the processes that share them: the sum is what the set of processes costs)
and private memory (pages no other process maps). The report gives the medians of each
side and of the difference per pair with their spread, then per process (the window's,
the web process's, the network process's), and last the PSS difference against the
target: at most the bare window + 25 MB.

  python3 bench/ui_idle_memory.py --app build/src/tamri-app --bare build/bench/bench_bare_webview

With --theme light or dark the program is put in that appearance on its first screen before
it is left alone (its cards draw differently in the two); without it, it follows the desktop.
"""

import argparse
import json
import statistics
import sys
import time

from page_pairs import BARE_READY, PROGRAM_READY, Display, load, spread, wait_until

TARGET_MB = 25


def rollup(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if parts[0] in ("Rss:", "Pss:", "Private_Clean:", "Private_Dirty:"):
                    values[parts[0][:-1]] = int(parts[1]) / 1024
    except OSError:
        return None
    return {"rss": values["Rss"], "pss": values["Pss"], "private": values["Private_Clean"] + values["Private_Dirty"]}


def kind(pid, window_pid):
    if pid == window_pid:
        return "window"
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    return {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}.get(name, name)


# Picks the appearance on the program's first screen (the language step carries the
# choice); true once the page draws in it.
CHOOSE_THEME = """
const theme = %s;
const choice = document.querySelector(`[data-appearance=${theme}]`);
if (!choice) return false;
if (document.documentElement.dataset.theme !== theme) choice.click();
return document.documentElement.dataset.theme === theme;"""


def one_run(session, ready, idle, theme=None):
    session.start()
    try:
        wait_until(session, ready)
        if theme:
            wait_until(session, CHOOSE_THEME % json.dumps(theme))
        time.sleep(idle)
        pids = session.pids()
        figures = {}
        for pid in pids:
            values = rollup(pid)
            if values:
                figures[kind(pid, pids[0])] = values
        figures["all"] = {key: sum(v[key] for v in figures.values()) for key in ("rss", "pss", "private")}
        return figures
    finally:
        session.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=30.0, help="seconds left alone before reading")
    parser.add_argument("--theme", choices=("light", "dark"),
                        help="the appearance the program is put in on its first screen (default: the desktop's)")
    opts = parser.parse_args()

    appearance = opts.theme or "the desktop's"
    print(f"at start: {load()}; the program's appearance: {appearance}")
    display = Display()
    runs = {"program": [], "bare": []}
    try:
        sides = {"program": (display.session(opts.app), PROGRAM_READY),
                 "bare": (display.session(opts.bare), BARE_READY)}
        for pair in range(opts.pairs):
            order = ("program", "bare") if pair % 2 == 0 else ("bare", "program")
            for side in order:
                session, ready = sides[side]
                runs[side].append(one_run(session, ready, opts.idle, opts.theme if side == "program" else None))
    finally:
        display.close()

    print(f"at end:   {load()}")
    for what in ("all", "window", "web", "network"):
        title = "program and engine processes" if what == "all" else f"{what} process"
        print(f"{title}, MB after {opts.idle:.0f} s idle:")
        for key in ("rss", "pss", "private"):
            program = [r[what][key] for r in runs["program"] if what in r]
            bare = [r[what][key] for r in runs["bare"] if what in r]
            more = [p - b for p, b in zip(program, bare)]
            print(f"  {key:7s} program {spread(program, digits=1)}")
            print(f"  {'':7s} bare    {spread(bare, digits=1)}")
            print(f"  {'':7s} more    {spread(more, digits=1)}")
    more_pss = statistics.median(r["all"]["pss"] - b["all"]["pss"] for r, b in zip(runs["program"], runs["bare"]))
    print(f"PSS above the bare window: {more_pss:+.1f} MB (median of {opts.pairs} pairs; target at most "
          f"+{TARGET_MB} MB): {'within' if more_pss <= TARGET_MB else 'OVER'}")
    ratios = [r["all"]["pss"] / b["all"]["pss"] for r, b in zip(runs["program"], runs["bare"])]
    print(f"PSS ratio, program to bare window: {spread(ratios, digits=2)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
