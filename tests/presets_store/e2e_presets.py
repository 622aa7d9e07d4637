#!/usr/bin/env python3
"""End to end: the real program in its window, driven by WebKitWebDriver under Xvfb. The
page's bridge sends two preset lists one after the other without waiting for the first
answer, round after round, as the page's own saves may: the program's file keeps the last
call's list every time, and a read after both answers gives it."""

import json
import os
import sys

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import expect, open_window, parse_options, private_env, run_script  # noqa: E402

ROUNDS = 100


def main():
    opts = parse_options()

    def body(run):
        env = private_env(run.scratch)
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        driver.script_timeout(120)

        def saves_in_call_order():
            late = driver.execute_async("""
                const [rounds, done] = arguments;
                const list = (id) => ({ presets: [{ id, name: 'n', gains: [1], createdAt: 0, model: 'QMX70.2' }] });
                (async () => {
                  const late = [];
                  for (let r = 0; r < rounds; r++) {
                    await Promise.all([window.__TAMRI__.invoke('eq_presets_set', list('older-' + r)),
                                       window.__TAMRI__.invoke('eq_presets_set', list('newer-' + r))]);
                    const kept = await window.__TAMRI__.invoke('eq_presets_get', {});
                    if (kept.length !== 1 || kept[0].id !== 'newer-' + r) late.push([r, kept.map((p) => p.id)]);
                  }
                  return late;
                })().then(done, (e) => done(['failed', String(e)]));""", ROUNDS)
            expect(late, [], "rounds whose file kept an older list")
            with open(os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop", "eq_presets.json")) as f:
                expect([p["id"] for p in json.load(f)], [f"newer-{ROUNDS - 1}"], "the file's presets")

        run.results.check("two preset lists sent without waiting land in the order of the calls", saves_in_call_order)
    return run_script(body, "tamri-e2e-presets-")


if __name__ == "__main__":
    sys.exit(main())
