#!/usr/bin/env python3
"""Round trip of one call from the page to the program and back, against the engine's own
trivial reply handler, measured the same way in the same run.

The program: sequential calls of `installer_language` (a command that only answers) through
the page's bridge, each awaited before the next. The reference: the bare WebKitGTK window
(bench_bare_webview), whose message handler answers every message at once; its page posts
the same message text and awaits each answer the same way, and its handler answers this
command's value ("null") as a script value made in the message's own context, the
engine's cheapest answer (the program answers as text, see the shell). Both windows are
open side by side; after a warm-up the benchmark runs blocks of calls in pairs, one block in each window
(which goes first alternates), so that both sides of a pair see the machine alike. The
page's clock counts whole milliseconds (the engine coarsens performance.now()), so a
block is a thousand calls, a few hundred milliseconds: with a hundred, one tick was 5 %
of a block and the ratios moved in steps of that size. The
report gives the mean time per call of each side (median of the blocks, with the spread)
and the per-pair ratios, their median last (with the ratio of the fastest tenth of each side's
blocks, the least disturbed by the machine's other work); the same for the CPU time that the window's
processes spend per call, which a busy machine stretches much less than the round trip.
The target is at most 1.1.

  python3 bench/bridge_round_trip.py --app build/src/tamri-app --bare build/bench/bench_bare_webview
"""

import argparse
import statistics
import sys

from page_pairs import BARE_READY, PROGRAM_READY, Display, load, spread, wait_until

# One block: `calls` sequential calls; answers the mean time per call in ms.
PROGRAM_BLOCK = """
const [calls, done] = arguments;
const invoke = window.__TAMRI__.invoke;
(async () => {
  const start = performance.now();
  for (let i = 0; i < calls; i++) await invoke('installer_language');
  done((performance.now() - start) / calls);
})().catch((e) => done('failed: ' + String(e)));"""

BARE_BLOCK = """
const [calls, done] = arguments;
const handler = window.webkit.messageHandlers.bench;
const text = JSON.stringify({ cmd: 'installer_language', token: '0'.repeat(32), args: {} });
(async () => {
  const start = performance.now();
  for (let i = 0; i < calls; i++) await handler.postMessage(text);
  done((performance.now() - start) / calls);
})().catch((e) => done('failed: ' + String(e)));"""


def block(session, script, calls):
    """One block: (wall ms per call, CPU ms per call of the window's processes)."""
    pids = session.pids()
    cpu = session.cpu_seconds(pids)
    per_call = session.execute_async(script, calls)
    cpu = session.cpu_seconds(pids) - cpu
    if not isinstance(per_call, (int, float)):
        raise RuntimeError(f"{session.binary}: {per_call}")
    return per_call, cpu * 1000 / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--pairs", type=int, default=41)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--warm", type=int, default=3)
    opts = parser.parse_args()

    print(f"at start: {load()}")
    display = Display()
    program, bare, ratios = [], [], []
    program_cpu, bare_cpu, cpu_ratios = [], [], []
    try:
        app = display.session(opts.app)
        ref = display.session(opts.bare)
        app.start()
        wait_until(app, PROGRAM_READY)
        ref.start()
        wait_until(ref, BARE_READY)
        sides = {"program": (app, PROGRAM_BLOCK), "bare": (ref, BARE_BLOCK)}
        for _ in range(opts.warm):
            for session, script in sides.values():
                block(session, script, opts.calls)
        for pair in range(opts.pairs):
            order = ("program", "bare") if pair % 2 == 0 else ("bare", "program")
            got = {side: block(*sides[side], opts.calls) for side in order}
            program.append(got["program"][0])
            bare.append(got["bare"][0])
            ratios.append(got["program"][0] / got["bare"][0])
            program_cpu.append(got["program"][1])
            bare_cpu.append(got["bare"][1])
            cpu_ratios.append(got["program"][1] / got["bare"][1])
    finally:
        display.close()

    print(f"at end:   {load()}")
    print("CPU time of the window's processes (the window, the engine's web and network processes):")
    print(f"  program bridge, ms per call:           {spread(program_cpu, digits=4)}")
    print(f"  engine's trivial handler, ms per call: {spread(bare_cpu, digits=4)}")
    print(f"  per-pair ratios: {spread(cpu_ratios)}")
    print("Round trip as the page sees it:")
    print(f"  program bridge, ms per call:           {spread(program)}")
    print(f"  engine's trivial handler, ms per call: {spread(bare)}")
    print(f"  per-pair ratios: {spread(ratios)}")
    # The least disturbed blocks of each side: what a quiet machine would show.
    quick = lambda values: statistics.quantiles(values, n=10)[0]
    print(f"  fastest tenth: program {quick(program):.3f} ms, engine {quick(bare):.3f} ms, "
          f"ratio {quick(program) / quick(bare):.3f}")
    ratio = statistics.median(ratios)
    print(f"ratio {ratio:.3f} (median of {len(ratios)} pairs of {opts.calls} calls; target at most 1.1): "
          f"{'within' if ratio <= 1.1 else 'OVER'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
