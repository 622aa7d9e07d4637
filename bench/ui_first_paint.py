#!/usr/bin/env python3
"""Cold start to first paint of the program's window, against a bare WebKitGTK window that
serves one page, measured the same way in the same run: the time from asking
WebKitWebDriver for a session (which starts the program) to the page's first contentful
paint. Prints both medians and their ratio; the target is at most 1.1.

  python3 bench/ui_first_paint.py --app build/src/tamri-app --bare build/bench/bench_bare_webview
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from run_e2e import WebDriver, free_port, start_xvfb, wait_for_driver  # noqa: E402

PAINTED = """
const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
  || performance.getEntriesByType('paint')[0];
return p ? performance.timeOrigin + p.startTime : null;"""


def one_start(driver, binary):
    started = time.time() * 1000
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
    driver.session = driver.request("POST", "/session", caps)["sessionId"]
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            painted = driver.execute(PAINTED)
            if painted:
                return painted - started
            time.sleep(0.01)
        raise RuntimeError(f"{binary}: no paint")
    finally:
        driver.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=7)
    opts = parser.parse_args()

    home = tempfile.mkdtemp(prefix="tamri-bench-")
    env = dict(os.environ)
    for key, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_CACHE_HOME", "cache")):
        os.makedirs(os.path.join(home, sub), mode=0o700)
        env[key] = os.path.join(home, sub)
    env.pop("WAYLAND_DISPLAY", None)
    env["GDK_BACKEND"] = "x11"
    xvfb, display = start_xvfb()
    env["DISPLAY"] = display
    port = free_port()
    proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = WebDriver(port)
    times = {"app": [], "bare": []}
    try:
        wait_for_driver(driver, proc)
        # One start of each first, not counted: both then start with warm disk caches.
        one_start(driver, opts.app)
        one_start(driver, opts.bare)
        for _ in range(opts.runs):
            times["app"].append(one_start(driver, opts.app))
            times["bare"].append(one_start(driver, opts.bare))
    finally:
        proc.terminate()
        proc.wait(10)
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(home, ignore_errors=True)

    app = statistics.median(times["app"])
    bare = statistics.median(times["bare"])
    ratio = app / bare
    print(f"program      first paint after {app:7.1f} ms (median of {opts.runs})")
    print(f"bare webview first paint after {bare:7.1f} ms (median of {opts.runs})")
    print(f"ratio {ratio:.3f} (target at most 1.1): {'within' if ratio <= 1.1 else 'OVER'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
