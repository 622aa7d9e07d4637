#!/usr/bin/env python3
"""End-to-end tests of the desktop shell: the real program, driven by WebKitWebDriver
on a private Xvfb display, with its own private runtime, data and config folders."""

import argparse
import base64
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

EXPECTED_TITLE = "Tamri App"


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise RuntimeError(f"{method} {path}: HTTP {e.code}: {detail}") from None

    def s(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def start(self, app, args):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": app, "args": args}}}}
        value = self.request("POST", "/session", caps)
        self.session = value["sessionId"]
        self.s("POST", "/timeouts", {"script": 15000, "pageLoad": 30000, "implicit": 0})

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=30)
            except Exception as e:  # the program may already be gone
                print(f"note: ending the session: {e}")
            self.session = None

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, name, args=None, raw_bytes=None):
        """Calls a command through the page's bridge; returns ("ok", value) or ("err", value)."""
        script = """
            const [name, args, bytes, done] = arguments;
            const payload = bytes === null ? args : new Uint8Array(bytes);
            window.__TAMRI__.invoke(name, payload).then(
                (v) => done(["ok", v === undefined ? null : v]),
                (e) => done(["err", e === undefined ? null : e]));
        """
        return tuple(self.execute_async(script, name, {} if args is None else args, raw_bytes))

    def wait_for(self, script, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script)
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(timeout=30.0):
    """Starts a private Xvfb on a free display number; returns (process, ":N")."""
    rng = random.Random(os.getpid() ^ int(time.time() * 1000))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        number = rng.randrange(100, 1000)
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = f"/tmp/.X11-unix/X{number}"
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_UNIX) as probe:
                    probe.connect(path)
                time.sleep(0.2)  # a server that lost the lock race ends about now
                if proc.poll() is None:
                    return proc, f":{number}"
            except OSError:
                time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    raise RuntimeError("Xvfb did not start")


def wait_for_driver(driver, proc, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("WebKitWebDriver exited")
        try:
            driver.request("GET", "/status", timeout=2)
            return
        except Exception:
            time.sleep(0.1)
    raise RuntimeError("WebKitWebDriver did not answer")


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, fn):
        try:
            fn()
            self.passed += 1
            print(f"PASS {name}")
        except Exception as e:  # report every case, not just the first failure
            self.failed += 1
            print(f"FAIL {name}: {e}")


def expect(actual, wanted, what):
    if actual != wanted:
        raise AssertionError(f"{what}: wanted {wanted!r}, got {actual!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--version", default=None, help="the version the first screen must show")
    parser.add_argument("--product", action="store_true",
                        help="the shipped program: only what holds without the test router")
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)

    home = tempfile.mkdtemp(prefix="tamri-e2e-")
    env = dict(os.environ)
    for key, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700)
        env[key] = path
    env.pop("WAYLAND_DISPLAY", None)
    env["GDK_BACKEND"] = "x11"

    xvfb, display = start_xvfb()
    env["DISPLAY"] = display
    port = free_port()
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                   stdout=open(os.path.join(opts.artifacts, "webdriver.log"), "w"),
                                   stderr=subprocess.STDOUT)
    driver = WebDriver(port)
    results = Results()
    try:
        wait_for_driver(driver, driver_proc)
        driver.start(opts.app, ["--automation"])
        run_cases(driver, results, opts, env)
    except Exception as e:
        results.failed += 1
        print(f"FAIL harness: {e}")
    finally:
        driver.stop()
        driver_proc.terminate()
        try:
            driver_proc.wait(10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(home, ignore_errors=True)

    print(f"{results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 and results.passed > 0 else 1


def run_cases(driver, results, opts, env):
    """The cases; with --product only those that hold for the shipped program."""
    loaded = driver.wait_for("return document.readyState === 'complete' && !!window.__TAMRI__"
                             " && !!document.querySelector('[data-testid=app-version]')"
                             " && document.querySelector('[data-testid=app-version]').textContent !== ''")
    if not loaded:
        raise RuntimeError("the first screen did not load")

    def window_title():
        expect(driver.s("GET", "/title"), EXPECTED_TITLE, "document title")
        expect(driver.invoke("plugin:window|title"), ("ok", EXPECTED_TITLE), "window title")
        expect(driver.s("GET", "/url"), "app://localhost/", "page address")
    results.check("window opens titled Tamri App with the embedded page", window_title)

    def first_screen():
        name = driver.execute("return document.querySelector('[data-testid=app-name]').textContent")
        version = driver.execute("return document.querySelector('[data-testid=app-version]').textContent")
        expect(name, EXPECTED_TITLE, "name shown")
        expect(("ok", version), driver.invoke("plugin:app|version"), "version shown")
        if opts.version:
            expect(version, opts.version, "version shown")
    results.check("first screen shows name and version from the bridge", first_screen)

    def screenshot():
        png = base64.b64decode(driver.s("GET", "/screenshot"))
        if not png.startswith(b"\x89PNG"):
            raise AssertionError("not a PNG")
        with open(os.path.join(opts.artifacts, "first-screen.png"), "wb") as f:
            f.write(png)
    results.check("screenshot of the first screen saved", screenshot)

    def policy():
        outcome = driver.execute_async("""
            const done = arguments[0];
            window.__inlineRan = false;
            let violation = null;
            document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            setTimeout(() => done([window.__inlineRan, violation]), 100);""")
        expect(outcome[0], False, "an unhashed inline script ran")
        if not (outcome[1] or "").startswith("script-src"):
            raise AssertionError(f"no script-src violation reported: {outcome[1]!r}")
        header = driver.execute_async("""
            const done = arguments[0];
            fetch('/').then((r) => done(r.headers.get('content-security-policy')), (e) => done('fetch failed: ' + e));""")
        if not isinstance(header, str) or not header.startswith("default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-"):
            raise AssertionError(f"policy header: {header!r}")
        scripts = driver.execute("return performance.getEntriesByType('resource')"
                                 ".filter((e) => e.name.endsWith('.js')).length")
        if header.count("'sha256-") < 1 + (scripts or 0):
            raise AssertionError(f"policy lists too few hashes: {header!r}")
    results.check("page loads under its policy; unhashed inline script does not run", policy)

    def round_trip():
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set true")
        expect(driver.invoke("crash_logging_get"), ("ok", True), "get after set true")
        expect(driver.invoke("crash_logging_set", {"enabled": False}), ("ok", None), "set false")
        expect(driver.invoke("crash_logging_get"), ("ok", False), "get after set false")
        if opts.product:
            path = os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop", "settings.json")
            with open(path) as f:
                expect(json.load(f).get("crashLogging"), False, "settings.json after set false")
    results.check("command round trip crash_logging_set / crash_logging_get", round_trip)

    def unknown():
        expect(driver.invoke("no_such_command"), ("err", "Command no_such_command not found"), "unknown")
        expect(driver.invoke("Crash_logging_get"), ("err", "Command Crash_logging_get not found"), "case")
    results.check("unknown command answers Command X not found", unknown)

    def refused():
        for key in ("plugin:process|exit", "plugin:window|close", "plugin:opener|open_path"):
            expect(driver.invoke(key), ("err", f"Command {key} not allowed by ACL"), key)
        expect(driver.invoke("plugin:opener|open_url", {"url": "https://example.org/"}),
               ("err", "Not allowed to open url https://example.org/"), "url outside scope")
        expect(driver.invoke("plugin:window|is_maximized"), ("ok", False), "granted read")
    results.check("plug-in commands outside the permission table are refused", refused)
    if opts.product:
        return

    def event():
        got = driver.execute_async("""
            const done = arguments[0];
            const stop = window.__TAMRI__.listen('e2e://ping', (e) => { stop(); done(e); });
            window.__TAMRI__.invoke('e2e_emit', { event: 'e2e://ping', payload: { n: 1, text: 'ä' } })
              .catch((e) => done({ failed: e }));""")
        expect(got, {"event": "e2e://ping", "payload": {"n": 1, "text": "ä"}}, "event at listener")
    results.check("an event emitted by the program reaches a page listener", event)

    def raw_bytes():
        expect(driver.invoke("e2e_bytes", raw_bytes=[7, 8, 9, 255]), ("ok", {"size": 4, "first": 7}), "bytes")
    results.check("a raw byte payload reaches the router as bytes", raw_bytes)

    def single_instance():
        second = subprocess.run([opts.app], env=env, timeout=30, capture_output=True)
        expect(second.returncode, 0, "second start's exit code")
        expect(driver.s("GET", "/title"), EXPECTED_TITLE, "first instance still runs")
    results.check("a second start hands over to the running instance and ends", single_instance)

    def storage_persists():
        driver.execute("localStorage.setItem('tamri.e2e', 'kept'); return true;")
        driver.stop()
        driver.start(opts.app, ["--automation"])
        value = driver.wait_for("return document.readyState === 'complete' && localStorage.getItem('tamri.e2e')")
        expect(value, "kept", "web storage after restart")
    results.check("page storage persists across restarts", storage_persists)

    # Last: a page that asked to close stays in its closing state even when refused.
    def close_guard():
        driver.execute("window.__blocked = 0; window.__TAMRI__.listen('upgrade://close-blocked', () => window.__blocked++); return 1;")
        expect(driver.invoke("e2e_guard", {"refuse": True}), ("ok", None), "guard on")
        driver.execute("window.close(); return 1;")
        expect(driver.wait_for("return window.__blocked > 0", timeout=10), True, "close-blocked event")
        expect(driver.s("GET", "/title"), EXPECTED_TITLE, "window still open")
        expect(driver.invoke("e2e_guard", {"refuse": False}), ("ok", None), "guard off")
    results.check("a refused close keeps the window and tells the page", close_guard)


if __name__ == "__main__":
    sys.exit(main())
