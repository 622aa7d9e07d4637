#!/usr/bin/env python3
"""End to end: the real program, sent a termination signal while its window is up, still
ends by that signal (its handler writes the log first, then hands the signal on), and its
log file holds every record it had shown on standard error before the signal. The
program runs under Xvfb with a private home and every record let through."""

import glob
import os
import re
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import expect, parse_options, private_env, run_script, scaled, wait_until  # noqa: E402

# A record as the log writes it: a UTC time stamp, the level, the target.
RECORD = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(TRACE|DEBUG|INFO|WARN|ERROR) ")


def records(path):
    """The complete record lines in a file (a last line without its end is left out)."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    lines = text.split("\n")[:-1]
    return [line for line in lines if RECORD.match(line)]


def main():
    opts = parse_options()

    def body(run):
        home = run.scratch
        env = private_env(home)
        env["DISPLAY"] = run.display()
        env["NO_COLOR"] = "1"  # standard error then carries the file's bytes
        env["TAMRI_LOG"] = "trace"
        # No system bus of the machine's: the program's Bluetooth side fails and says so.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-system-bus")
        env["ASAN_OPTIONS"] = "detect_leaks=0" + (":" + env["ASAN_OPTIONS"] if env.get("ASAN_OPTIONS") else "")
        err_path = os.path.join(opts.artifacts, "stderr.txt")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([opts.app], env=env, stdout=subprocess.DEVNULL, stderr=err)
        run.on_end(kill, proc)

        def ends_by_the_signal():
            wait_until(lambda: any("tamri app started" in r for r in records(err_path)) or proc.poll() is not None,
                       "the start line", timeout=120)
            expect(proc.poll(), None, "the program still runs")
            shown = records(err_path)  # every one of these was queued for the file before
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(scaled(120))
            expect(code, -signal.SIGTERM, "ended by the termination signal")
            files = glob.glob(os.path.join(home, "data", "**", "logs", "tamri-app.*.log"), recursive=True)
            expect(len(files) >= 1, True, "a log file")
            written = set()
            for path in files:
                written.update(records(path))
            missing = [line for line in shown if line not in written]
            expect(missing, [], f"records shown before the signal ({len(shown)}) missing from the file")

        run.results.check("a termination signal ends the program once its log is written", ends_by_the_signal)
    return run_script(body, "tamri-log-end-")


def kill(proc):
    """Kills the process when it still runs."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    sys.exit(main())
