#!/usr/bin/env python3
"""End to end: calls whose answers come more than ten seconds after the call while the
page stays idle, as a discovery or a slow server's answer does.

WebKit reads each message from the page in a script engine of its own, which it lets go
once neither a message nor an answer has passed for about ten seconds (it looks once a
second), and makes anew for the next one. An answer that comes later than that must not
depend on anything of an engine that is gone or on which engine is WebKit's now: the
program must stay up and every answer must reach the page. This test waits in real time
because that release is WebKit's own and nothing shortens it. Each round's calls are
answered once their engine has gone, and the next round starts as that engine goes, so a
round takes little more than the release itself, and each round's engine is torn down
while a newer one works. WebKit's own allocator is swapped for the system one, which
hands freed memory out again at once (a program that kept a freed string in a table
crashes at the table's next rebuild) and lets the test build's AddressSanitizer see the
engine's memory; the sanitizer must write no report."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (expect, open_window, parse_options, private_env, program_pids, run_script,  # noqa: E402
                     sanitizer_log, sanitizer_reports)

ROUNDS = 5
# One round: its calls, answered this many milliseconds after the call, all once the
# engine that read them has gone (ten idle seconds, and up to one more until WebKit
# looks), and the time until the next round begins (no sooner than that engine went,
# or the next round's calls would keep it).
DELAYS_MS = (11_300, 11_700)
ROUND_SECONDS = 12.0


def start_round(driver, round_):
    """Starts the round's calls at once; their answers land in window.__late."""
    driver.execute("""
        const [round, delays] = arguments;
        window.__late = window.__late || {};
        for (const ms of delays) {
          const text = round + ':' + ms;
          window.__TAMRI__.invoke('e2e_later', {ms, text}).then(
              (v) => { window.__late[text] = v; }, (e) => { window.__late[text] = ['failed', e]; });
        }
        return 1;""", str(round_), list(DELAYS_MS))


def main():
    opts = parse_options()

    def body(run):
        env = private_env(run.scratch)
        reports = sanitizer_log(run.scratch, env)
        env["Malloc"] = "1"
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        pids = program_pids(opts.app, driver.process.pid)
        expect(len(pids), 1, "the program's process")
        # The page reloaded once, as a user's page may be: its calls start in a fresh page.
        driver.reload()

        def answered_late():
            for round_ in range(ROUNDS):
                start_round(driver, round_)
                # Nothing but the answers until the round's engine has gone; the program must
                # stay up meanwhile (a read of the page posts no message).
                deadline = time.monotonic() + ROUND_SECONDS
                while time.monotonic() < deadline:
                    if not os.path.exists(f"/proc/{pids[0]}"):
                        raise AssertionError(f"the program ended in round {round_}")
                    time.sleep(0.25)
            wanted = {f"{r}:{ms}": f"{r}:{ms}" for r in range(ROUNDS) for ms in DELAYS_MS}
            got = driver.wait_for(
                f"const l = window.__late || {{}}; return Object.keys(l).length >= {len(wanted)} ? l : null",
                timeout=20)
            expect(got, wanted, "the late answers")
        run.results.check("calls answered over ten seconds late, after the engine that read them went", answered_late)

        def clean():
            expect(driver.invoke("plugin:app|version")[0], "ok", "a call after the late answers")
            expect(sanitizer_reports(reports, limit=4000), [], "sanitizer reports")
        run.results.check("the program is still up, and the sanitizer has nothing to report", clean)
    return run_script(body, "tamri-e2e-late-")


if __name__ == "__main__":
    sys.exit(main())
