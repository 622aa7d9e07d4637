"""What the window benchmarks share: a private Xvfb display, WebKitWebDriver sessions
that start the program or the bare WebKitGTK window on fresh profiles, and the figures
printed as medians with their spread.

The machine's load is printed with every report: a loaded machine stretches the times of
both sides of a pair alike, so the per-pair ratios say more than the absolute times."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from run_e2e import WebDriver, free_port, private_env, start_xvfb, wait_for_driver  # noqa: E402


class Session:
    """One WebKitWebDriver of its own and the window it starts, with profile folders of
    its own: emptied before every start (a first start) unless the start asks to keep
    them (an ordinary start, with what the starts before left there)."""

    def __init__(self, display, binary):
        self.binary = binary
        self.home = tempfile.mkdtemp(prefix="tamri-bench-")
        self.env = private_env(self.home, exist_ok=True)
        self.env["DISPLAY"] = display
        port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.driver = WebDriver(port)
        try:
            wait_for_driver(self.driver, self.proc)
        except Exception:
            self.close()
            raise

    def fresh_profile(self):
        for sub in ("run", "data", "config", "cache"):
            path = os.path.join(self.home, sub)
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path, mode=0o700, exist_ok=True)

    def start(self, fresh=True):
        """Starts the binary with --automation; returns the time the start was asked for
        (time.time(), seconds)."""
        if fresh:
            self.fresh_profile()
        asked = time.time()
        self.driver.start(self.binary, ["--automation"])
        self.driver.s("POST", "/timeouts", {"script": 120000, "pageLoad": 60000, "implicit": 0})
        return asked

    def execute(self, script, *args):
        return self.driver.execute(script, *args)

    def execute_async(self, script, *args):
        return self.driver.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def pids(self):
        """The window's process and the engine's processes it started (web, network)."""
        driver_children = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True,
                                         text=True).stdout.split()
        found = []
        for pid in driver_children:
            found.append(int(pid))
            found += [int(p) for p in subprocess.run(["pgrep", "-P", pid], capture_output=True,
                                                     text=True).stdout.split()]
        return found

    def cpu_seconds(self, pids=None):
        """CPU time spent so far by the window's processes (all their threads)."""
        total = 0
        for pid in pids if pids is not None else self.pids():
            try:
                tasks = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for task in tasks:
                try:
                    with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                        total += int(f.read().split()[0])
                except (OSError, ValueError, IndexError):
                    pass
        return total / 1e9

    def stop(self):
        """Ends the session; a window that has already gone (the bare one quits with its
        window) is no failure."""
        if self.driver.session:
            try:
                self.driver.request("DELETE", f"/session/{self.driver.session}", timeout=30)
            except RuntimeError:
                pass
            self.driver.session = None

    def close(self):
        try:
            self.stop()
        finally:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
            shutil.rmtree(self.home, ignore_errors=True)


class Display:
    """A private Xvfb display and the sessions opened on it."""

    def __init__(self):
        self.xvfb, self.name = start_xvfb()
        self.sessions = []

    def session(self, binary):
        s = Session(self.name, binary)
        self.sessions.append(s)
        return s

    def close(self):
        for s in self.sessions:
            s.close()
        self.xvfb.terminate()
        self.xvfb.wait(10)


PROGRAM_READY = "return document.documentElement.dataset.ready === '1'"
BARE_READY = "return location.protocol === 'bench:' && document.readyState === 'complete'"


def load():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.1f} {five:.1f} {fifteen:.1f} on {os.cpu_count()} cores"


def spread(values, unit="", digits=3):
    """'median (min, max, stdev, n)' of the values."""
    if not values:
        return "no values"
    f = f"{{:.{digits}f}}"
    return (f"{f.format(statistics.median(values))}{unit} (min {f.format(min(values))}, "
            f"max {f.format(max(values))}, stdev {f.format(statistics.pstdev(values))}, n={len(values)})")


def wait_until(session, script, timeout=60.0, look=0.01):
    """Runs `script` until it returns something true; returns that value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = session.execute(script)
        except RuntimeError:
            value = None  # the page is still being replaced
        if value:
            return value
        time.sleep(look)
    raise RuntimeError(f"not reached within {timeout} s: {script}")


# The first real screen of each side: the program's first-run step, the bare page's heading.
PROGRAM_SCREEN = "[data-testid=frame] [data-locale]"
BARE_SCREEN = "h1"

# Answers the time (ms since the epoch) two frames after `selector` is laid out (with a
# style sheet applied, when `styled`), or null while it is not.
_SCREEN = """
const [selector, styled, done] = arguments;
const el = document.querySelector(selector);
const box = el ? el.getBoundingClientRect() : null;
if (!box || box.width === 0 || box.height === 0 || (styled && document.styleSheets.length === 0)) {
  done(null);
} else {
  requestAnimationFrame(() => requestAnimationFrame(() => done(performance.timeOrigin + performance.now())));
}"""


def first_screen(session, selector, styled, timeout=60.0, look=0.005):
    """The time (ms since the epoch) the first real screen was there: `selector` laid out,
    with a style sheet applied when `styled`, and two frames drawn since. The page is looked
    at every `look` seconds, so both sides of a pair are late by the same interval."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            shown = session.execute_async(_SCREEN, selector, styled)
        except RuntimeError:
            shown = None  # no page yet, or one being replaced
        if shown:
            return shown
        time.sleep(look)
    raise RuntimeError(f"{session.binary}: no first screen within {timeout} s")
