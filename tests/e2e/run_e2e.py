#!/usr/bin/env python3
"""End-to-end tests of the desktop shell: the real program, driven by WebKitWebDriver
on a private Xvfb display, with its own private runtime, data and config folders."""

import argparse
import base64
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

EXPECTED_TITLE = "Tamri App"


def read_time_scale(text):
    """The factor of TAMRI_TEST_TIME_SCALE: a number of at least 1, else 1."""
    try:
        value = float(text)
    except (TypeError, ValueError):
        return 1.0
    if not 1.0 <= value < float("inf"):
        return 1.0
    return min(value, 100.0)


# How much longer than written every deadline of these tests runs on this machine (the
# C++ suites read the same variable, see tests/support/time_scale.h): scripts/test.sh
# raises it on a busy machine, so that a slow machine slows the tests down instead of
# failing them. Every wait below goes through scaled().
TIME_SCALE = read_time_scale(os.environ.get("TAMRI_TEST_TIME_SCALE"))


def scaled(seconds):
    """`seconds` times the machine's time scale."""
    return seconds * TIME_SCALE


def wait_until(condition, what, timeout=20.0, every=0.05):
    """Polls condition() until it gives a true value, which it returns; fails with `what`
    after `timeout` seconds (scaled)."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {scaled(timeout):.0f} s")
        time.sleep(every)


def expect_stored_presets(driver, wanted, fields=("name",)):
    """Waits until the program's stored presets, each as the tuple of `fields`, are `wanted`:
    the page lists a change as it sends it, and the program stores it a moment later."""
    def stored():
        status, presets = driver.invoke("eq_presets_get")
        expect(status, "ok", "eq_presets_get")
        return [tuple(p[f] for f in fields) for p in presets]
    deadline = time.monotonic() + scaled(20)
    while (got := stored()) != wanted and time.monotonic() < deadline:
        time.sleep(0.1)
    expect(got, wanted, "stored presets")


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.process = None  # the driver's own process, when started here
        self.env = None  # its environment and the file its output goes to, when started here
        self.log_path = None

    def request(self, method, path, body=None, timeout=60):
        timeout = scaled(timeout)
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
        # Commands never wait for a page load: a refused navigation never completes.
        caps = {"capabilities": {"alwaysMatch": {"pageLoadStrategy": "none",
            "webkitgtk:browserOptions": {"binary": app, "args": args}}}}
        try:
            value = self.request("POST", "/session", caps)
        except OSError:  # the driver gave no answer in time
            if not self.inspector_port_taken():
                raise
            # The driver chose a free port for the program's inspector server, and another
            # program took it before this one could: a new driver chooses another.
            print("note: the program's inspector port was taken meanwhile: a new driver starts it again")
            self.restart_driver()
            value = self.request("POST", "/session", caps)
        self.session = value["sessionId"]
        _Evidence.drivers.append(self)
        self.script_timeout(15)
        self.s("POST", "/timeouts", {"pageLoad": int(scaled(30) * 1000), "implicit": 0})

    def script_timeout(self, seconds):
        """How long an asynchronous script may take before the driver gives up (scaled)."""
        self.s("POST", "/timeouts", {"script": int(scaled(seconds) * 1000)})

    def inspector_port_taken(self):
        """Whether the program the driver started could not open its inspector server."""
        if self.process is None or self.log_path is None:
            return False
        with open(self.log_path, errors="replace") as f:
            return "Failed to start remote inspector server" in f.read()

    def restart_driver(self):
        """Ends the driver started here, with the program it started, and starts a new one."""
        end_process(self.process)
        self.process, port = launch_webdriver(self.env, self.log_path, "a")
        self.base = f"http://127.0.0.1:{port}"
        wait_for_driver(self, self.process)

    def stop(self):
        if self in _Evidence.drivers:
            _Evidence.drivers.remove(self)
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=30)
            except Exception as e:  # the program may already be gone
                print(f"note: ending the session: {e}")
            self.session = None
            self.wait_instance_gone()

    def wait_instance_gone(self, timeout=60):
        """Waits until the program the session ran has let its single-instance lock go:
        the session ends with the window, and the program then still ends its tasks, so a
        start at once would find it on its way out and wait for it."""
        run = (self.env or {}).get("XDG_RUNTIME_DIR")
        if not run:
            return
        lock = os.path.join(run, "com.tamri.desktop", "instance.lock")
        deadline = time.monotonic() + scaled(timeout)
        while True:
            try:
                # Only a regular file: a FIFO a test left at the name would hold the open.
                if not stat.S_ISREG(os.lstat(lock).st_mode):
                    return
                fd = os.open(lock, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
            except OSError:
                return
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                pass
            finally:
                os.close(fd)  # lets the lock go again
            if time.monotonic() >= deadline:
                print("note: the program still holds its instance lock")
                return
            time.sleep(0.05)

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def choose_file(self, selector, path):
        """Picks the file `path` in the file input that `selector` finds, as the user does."""
        element = self.s("POST", "/element", {"using": "css selector", "value": selector})
        self.s("POST", f"/element/{list(element.values())[0]}/value", {"text": path})

    def execute_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def reload(self, before="", timeout=60.0):
        """Runs `before` in the page, reloads it and returns once the new page is loaded with
        its bridge: until then the old document can still answer, and what it shows is gone
        a moment later."""
        self.execute(before + "; window.__unloaded = true; location.reload(); return 1;")
        if not self.wait_for("return !window.__unloaded && document.readyState === 'complete' && !!window.__TAMRI__",
                             timeout):
            raise AssertionError(f"the page loaded again: not within {scaled(timeout):.0f} s")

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

    def wait_true(self, script, what, timeout=20.0):
        """Runs `script` until it returns a true value, which it returns; fails with `what`
        after `timeout` seconds (scaled)."""
        value = self.wait_for(script, timeout)
        if not value:
            raise AssertionError(f"{what}: not within {scaled(timeout):.0f} s")
        return value

    def wait_for(self, script, timeout=20.0):
        """Runs `script` until it returns a true value, which it returns; after `timeout`
        seconds (scaled) whatever it returned last."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            try:
                value = self.execute(script)
            except RuntimeError as e:
                # The page being replaced (a reload) between two polls is "not yet", and so is
                # a script that reads what the page has not drawn yet or has just taken away
                # to draw again (a list that a new search empties): at the deadline the error
                # itself is the answer.
                if not any(k in str(e) for k in ("no such frame", "javascript error")) or time.monotonic() > deadline:
                    raise
                value = None
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.1)


def press_keys(driver, *chord):
    """Presses a chord like ('Control', '3') through the driver's key actions."""
    codes = {"Control": "\ue009", "Alt": "\ue00a", "Shift": "\ue008"}
    seq = [codes.get(k, k) for k in chord]
    actions = [{"type": "keyDown", "value": v} for v in seq] + [{"type": "keyUp", "value": v} for v in reversed(seq)]
    driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    driver.s("DELETE", "/actions")


# Every program a test starts runs in a session and process group of its own (see
# start_process), which end_process() ends whole. A keeper process, started with the
# first of them, holds the other end of a pipe from this script and the list of those
# groups: when the script ends without ending them (an uncaught error, a crash, a SIGKILL
# at CTest's time limit), the pipe closes and the keeper ends every group still listed,
# so no bus, server, display or program of a test outlives it.
_KEEPER_SOURCE = r"""
import os, signal, sys, time
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(sig, signal.SIG_IGN)
groups = set()
for line in sys.stdin:
    if line[:1] in "+-" and line[1:].strip().isdigit():
        (groups.add if line[0] == "+" else groups.discard)(int(line[1:]))

def live(group):
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False
    except OSError:
        return True

for sig in (signal.SIGTERM, signal.SIGKILL):
    for group in groups:
        try:
            os.killpg(group, sig)
        except OSError:
            pass
    deadline = time.monotonic() + 5
    while sig == signal.SIGTERM and time.monotonic() < deadline and any(live(g) for g in groups):
        time.sleep(0.05)
"""
_keeper = None


def _tell_keeper(line):
    global _keeper
    if _keeper is None:
        _keeper = subprocess.Popen([sys.executable, "-c", _KEEPER_SOURCE], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True,
                                   start_new_session=True)
    try:
        _keeper.stdin.write(line + "\n")
        _keeper.stdin.flush()
    except (OSError, ValueError):
        pass  # the keeper is gone: the script's own ends still apply


def start_process(args, log=None, **popen):
    """Starts a program that ends with the test: in a process group of its own, ended whole
    by end_process(), or by the keeper when this script ends without that. `log` names a
    file (appended to) that takes its standard error, and its standard output unless
    `popen` says otherwise. Returns the subprocess.Popen."""
    if log is not None:
        out = open(log, "ab")
        popen.setdefault("stdout", out)
        popen.setdefault("stderr", out)
    proc = subprocess.Popen(args, start_new_session=True, **popen)
    _tell_keeper(f"+{proc.pid}")
    return proc


def wait_for_end(proc, seconds):
    """Waits up to `seconds` (scaled) for the program to end by itself, without collecting
    it (its group id stays its own until end_process has ended the whole group); True
    when it has ended."""
    deadline = time.monotonic() + scaled(seconds)
    while proc.returncode is None and not os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def end_process(proc, grace=10.0):
    """Ends the program's process group: SIGTERM, SIGKILL after `grace` seconds (scaled)
    when the program has not ended. Collects the program."""
    # A program collected already (by poll()) leaves its group id free for another
    # program: its group is not signalled then.
    if proc.returncode is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except OSError:
            pass
        wait_for_end(proc, grace)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
    proc.wait()
    _tell_keeper(f"-{proc.pid}")


def quit_process(proc, ask):
    """Asks a simulator to quit (`ask` sends it its quit command; one that cannot be sent
    or answered is let be), gives it 10 s (scaled) to end, then ends its group."""
    try:
        ask()
    except (OSError, ValueError):
        pass
    wait_for_end(proc, 10)
    end_process(proc)


def start_session_bus(folder):
    """A session bus of the program's own, so that nothing on the way starts one for the
    display by itself (one that would outlive the test); returns (process, address)."""
    socket_path = os.path.join(folder, "session_bus_socket")
    address = f"unix:path={socket_path}"
    proc = start_process(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={address}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: os.path.exists(socket_path) or proc.poll() is not None, "the session bus")
    if proc.poll() is not None:
        raise RuntimeError("the session bus did not start")
    return proc, address


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def lock_holder(number):
    """The pid that the X server lock of display `number` names, or None."""
    try:
        with open(f"/tmp/.X{number}-lock", encoding="ascii") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def start_xvfb(timeout=30.0):
    """Starts a private Xvfb on a free display number; returns (process, ":N")."""
    rng = random.Random(os.getpid() ^ int(time.time() * 1000))
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        number = rng.randrange(100, 1000)
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        proc = start_process(["Xvfb", f":{number}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = f"/tmp/.X11-unix/X{number}"
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_UNIX) as probe:
                    probe.connect(path)
                # Two servers started for one number at once both answer for a while; the
                # display is ours only when the lock names our server (under load the one
                # that lost the race may take long to end, and a display shared with
                # another test goes with that test's server).
                if proc.poll() is None and lock_holder(number) == proc.pid:
                    return proc, f":{number}"
                break
            except OSError:
                time.sleep(0.05)
        end_process(proc, grace=0)
    raise RuntimeError("Xvfb did not start")


def wait_for_driver(driver, proc, timeout=30.0):
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("WebKitWebDriver exited")
        try:
            driver.request("GET", "/status", timeout=2)
            return
        except Exception:
            time.sleep(0.1)
    raise RuntimeError("WebKitWebDriver did not answer")


def private_env(home, exist_ok=False):
    """The program's environment: its runtime, data, config and cache folders inside
    `home`, the X11 backend of GTK (the display is set once Xvfb runs) and the C locale."""
    env = dict(os.environ)
    for key, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700, exist_ok=exist_ok)
        env[key] = path
    env.pop("WAYLAND_DISPLAY", None)
    env["GDK_BACKEND"] = "x11"
    # The page takes the desktop's language on its first start: the tests' desktop names
    # none, so that every first start asks.
    for key in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        env.pop(key, None)
    env["LANG"] = "C.UTF-8"
    return env


def private_home(prefix):
    """A fresh private home folder and the program's environment inside it."""
    home = tempfile.mkdtemp(prefix=prefix)
    return home, private_env(home)


def start_webdriver(env, log_path=None):
    """Starts WebKitWebDriver on a free port; returns (process, WebDriver). Its output
    and the program's that it starts (the program's log copy, the page's console, a
    sanitizer's reports) go to `log_path`, or are dropped. The program runs in the
    driver's process group and ends with it. Wait for it with wait_for_driver."""
    proc, port = launch_webdriver(env, log_path, "w")
    driver = WebDriver(port)
    driver.process, driver.env, driver.log_path = proc, env, log_path
    return proc, driver


def launch_webdriver(env, log_path, mode):
    """WebKitWebDriver on a free port, its output to `log_path` (opened with `mode`) or
    dropped; returns (process, port)."""
    port = free_port()
    out = subprocess.DEVNULL if log_path is None else open(log_path, mode)
    proc = start_process(["WebKitWebDriver", f"--port={port}"], env=env, stdout=out,
                         stderr=subprocess.DEVNULL if log_path is None else subprocess.STDOUT)
    return proc, port


def stop_webdriver(driver, proc):
    """Ends the session, then the driver process (the one the driver now runs on, when it
    had to start a new one); either may be None."""
    if driver:
        driver.stop()
        proc = driver.process or proc
    if proc:
        end_process(proc)


def stop_xvfb(xvfb):
    end_process(xvfb)


def start_https_server(server, cert_dir, serve_dir, timeout=30.0):
    """The test HTTPS server program serving `serve_dir`; returns (process, port)."""
    proc = start_process([server, cert_dir, serve_dir], stdin=subprocess.PIPE)
    deadline = time.monotonic() + scaled(timeout)
    port_file = os.path.join(cert_dir, "port")
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the test HTTPS server did not start")
        time.sleep(0.05)
    with open(port_file) as f:
        return proc, int(f.read().strip())


def stop_https_server(proc):
    """The server ends when its standard input closes."""
    proc.stdin.close()
    wait_for_end(proc, 10)
    end_process(proc)


def map_urls(env, home, origin, port, ca_file):
    """Sends the program's requests for `origin` to the local HTTPS server on `port`,
    trusting `ca_file`: writes the URL map into `home` and names both in `env`."""
    url_map = os.path.join(home, "url-map.json")
    with open(url_map, "w") as f:
        json.dump({origin: f"https://127.0.0.1:{port}"}, f)
    env["TAMRI_TEST_CA_FILE"] = ca_file
    env["TAMRI_TEST_URL_MAP"] = url_map


def serve_storage(server, home, env, origin):
    """The test HTTPS server program serving a fresh folder in `home`, with the program's
    requests for `origin` sent to it; returns (process, served folder)."""
    cert_dir = os.path.join(home, "certs")
    serve_dir = os.path.join(home, "served")
    os.makedirs(cert_dir)
    os.makedirs(serve_dir)
    proc, port = start_https_server(server, cert_dir, serve_dir)
    map_urls(env, home, origin, port, os.path.join(cert_dir, "ca.pem"))
    return proc, serve_dir


def parse_options(*options):
    """The script's command line: --app and --artifacts (the folder is made) and each of
    `options`, a required flag or a (flag, help) pair."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the program built with the test seams")
    for option in options:
        flag, text = (option, None) if isinstance(option, str) else option
        parser.add_argument(flag, required=True, help=text)
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    note_artifacts(opts.artifacts)
    return opts


# What a failed test keeps, to be read after the fact (a failure in CI among them): its
# private folders (the program's profile and log, each simulator's, bus's and server's
# log, the program's output with the page's console and any sanitizer report), a copy of
# its artifacts, and a screenshot of every window open at each failure, all under the
# build folder's tests/e2e/failed/<test>/ (<test>: the name of its artifacts folder); its
# output names the place. A passing test keeps nothing.
class _Evidence:
    artifacts = None  # the script's artifacts folder, once known
    failures = 0
    folder = None  # made at the first failure
    drivers = []  # the driver sessions open now
    shots = 0


def note_artifacts(folder):
    """Names the script's artifacts folder (parse_options does it)."""
    _Evidence.artifacts = os.path.abspath(folder)


def evidence_folder():
    """Where this failed test keeps its evidence: made, and emptied of an earlier run's, on
    first use."""
    if _Evidence.folder is None:
        artifacts = _Evidence.artifacts or os.path.abspath("e2e-artifacts")
        build = artifacts
        while not os.path.exists(os.path.join(build, "CMakeCache.txt")) and build != os.path.dirname(build):
            build = os.path.dirname(build)
        if os.path.exists(os.path.join(build, "CMakeCache.txt")):
            root = os.path.join(build, "tests", "e2e", "failed")
        else:
            root = os.path.join(os.path.dirname(artifacts), "failed")
        folder = os.path.join(root, os.path.basename(artifacts))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        _Evidence.folder = folder
        print(f"evidence of the failure kept in {folder}")
    return _Evidence.folder


def note_failure(what):
    """Counts a failure and keeps a screenshot of each open window as it is now."""
    _Evidence.failures += 1
    folder = evidence_folder()
    slug = "".join(c if c.isalnum() else "-" for c in what.lower())[:60].strip("-")
    # The logs as they are now, named as the failure's first screenshot: a later program
    # start of the same script writes its own over them (the artifacts folder is copied
    # once, at the end).
    if _Evidence.artifacts and os.path.isdir(_Evidence.artifacts):
        for name in os.listdir(_Evidence.artifacts):
            source = os.path.join(_Evidence.artifacts, name)
            if name.endswith(".log") and os.path.isfile(source):
                shutil.copyfile(source, os.path.join(folder, f"failure-{_Evidence.shots + 1:02}-{slug}-{name}"))
    for driver in list(_Evidence.drivers):
        _Evidence.shots += 1
        path = os.path.join(folder, f"failure-{_Evidence.shots:02}-{slug}.png")
        try:
            png = base64.b64decode(driver.request("GET", f"/session/{driver.session}/screenshot", timeout=10))
            with open(path, "wb") as f:
                f.write(png)
        except Exception as e:  # the window or the program may be gone
            with open(path + ".txt", "w") as f:
                f.write(f"no screenshot: {e}\n")


def keep_artifacts():
    """After a failure: a copy of the artifacts folder beside the kept evidence, without
    files over 8 MiB (an installed program, a package)."""
    def large(folder, names):
        return [n for n in names if os.path.isfile(os.path.join(folder, n))
                and os.path.getsize(os.path.join(folder, n)) > 8 << 20]
    if _Evidence.failures and _Evidence.artifacts and os.path.isdir(_Evidence.artifacts):
        shutil.copytree(_Evidence.artifacts, os.path.join(evidence_folder(), "artifacts"), ignore=large,
                        symlinks=True, dirs_exist_ok=True)


def remove_scratch(folder):
    """Removes a test's private folder; after a failure moves it to the kept evidence
    instead, and keeps it in place when TAMRI_E2E_KEEP is set."""
    if os.environ.get("TAMRI_E2E_KEEP"):
        print(f"kept {folder}")
    elif _Evidence.failures and os.path.isdir(folder):
        target = os.path.join(evidence_folder(), os.path.basename(os.path.normpath(folder)))
        shutil.move(folder, target)
        print(f"kept {target}")
    else:
        shutil.rmtree(folder, ignore_errors=True)


class Run:
    """One script's run: its results, a fresh private folder (with `prefix`) and the ends of
    what it started, called last first when the run ends."""

    def __init__(self, prefix=None):
        self.results = Results()
        self.scratch = tempfile.mkdtemp(prefix=prefix) if prefix else None
        self.ends = []

    def started(self, thing, end="stop"):
        """Notes that `thing` is ended by its method `end` when the run ends; returns it."""
        self.ends.append(getattr(thing, end))
        return thing

    def on_end(self, end, *args):
        """Calls end(*args) when the run ends."""
        self.ends.append(lambda: end(*args))

    def display(self):
        """A private Xvfb, ended with the run; returns its display name."""
        xvfb, display = start_xvfb()
        self.on_end(stop_xvfb, xvfb)
        return display

    def session_bus(self, env):
        """A private session bus in the runtime folder of `env`, which then names it; ended
        with the run."""
        proc, env["DBUS_SESSION_BUS_ADDRESS"] = start_session_bus(env["XDG_RUNTIME_DIR"])
        self.on_end(end_process, proc)

    def end(self):
        """Ends everything started, last first, each whatever the others do; then the folder."""
        while self.ends:
            try:
                self.ends.pop()()
            except Exception as e:
                self.results.fail("ending the test's peers", e)
        if self.scratch:
            remove_scratch(self.scratch)


def run_guarded(body, prefix=None):
    """One run: body(run) starts its peers and runs its cases; a failure outside the cases
    counts as a failed case; everything started ends whatever happens. Returns the results."""
    run = Run(prefix)
    try:
        body(run)
    except Exception as e:
        run.results.fail("harness", e)
    finally:
        run.end()
    return run.results


def run_script(body, prefix=None):
    """A script's run (see run_guarded); returns its exit code."""
    return run_guarded(body, prefix).exit_code()


def open_window(run, env, artifacts, app=None, page_timeout=None):
    """Starts Xvfb and WebKitWebDriver with `env` (the driver's log in `artifacts`), both
    ended with the run; opens the program `app` in its window when given, and with
    `page_timeout` waits that long (scaled) for its page and bridge. Returns the driver."""
    env["DISPLAY"] = run.display()
    run.session_bus(env)
    driver_proc, driver = start_webdriver(env, os.path.join(artifacts, "webdriver.log"))
    run.on_end(stop_webdriver, driver, driver_proc)
    wait_for_driver(driver, driver_proc)
    if app:
        driver.start(app, ["--automation"])
        if page_timeout and not driver.wait_for("return document.readyState === 'complete' && !!window.__TAMRI__",
                                                timeout=page_timeout):
            raise RuntimeError("the page did not load")
    return driver


def run_in_window(app, env, artifacts, run_cases, wait_page=False):
    """Starts Xvfb and WebKitWebDriver with `env`, opens the program `app` in its window and
    calls run_cases(driver, results); ends both whatever happens. Returns the results."""
    return run_guarded(lambda run: run_cases(open_window(run, env, artifacts, app, 20 if wait_page else None),
                                             run.results))


def child_pids(parent):
    """The processes whose parent is `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def process_name(pid):
    """The command name of a process, or "" once it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def program_pids(app, parent):
    """The processes of the program `app` whose parent is `parent` (the driver)."""
    app = os.path.realpath(app)
    pids = []
    for pid in child_pids(parent):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == app:
                pids.append(pid)
        except OSError:
            pass
    return pids


def log_text(data_home, folder=None):
    """Everything the program has written to its log files so far, under its data folder,
    or in the log folder `folder` (its regular files alone: a FIFO a test left at a day's
    name would hold the reader)."""
    folder = folder or os.path.join(data_home, "com.tamri.desktop", "logs")
    if not os.path.isdir(folder):
        return ""
    return "".join(open(os.path.join(folder, n), encoding="utf-8", errors="replace").read()
                   for n in sorted(os.listdir(folder)) if n.endswith(".log") and os.path.isfile(os.path.join(folder, n)))


def sanitizer_log(home, env):
    """Sends AddressSanitizer's reports of the program started with `env` to files in a new
    folder in `home` (leak checking stays as the caller set it); returns the folder."""
    reports = os.path.join(home, "reports")
    os.makedirs(reports)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), f"log_path={reports}/asan"]))
    return reports


def sanitizer_reports(folder, limit=None):
    """The text of every report AddressSanitizer wrote into `folder` (its first `limit`
    characters when given)."""
    texts = []
    for name in sorted(os.listdir(folder)):
        if name.startswith("asan."):
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                texts.append(f.read()[:limit])
    return texts


def start_pulse(home, timeout=30.0):
    """A PulseAudio server of our own with one null sink; returns (process, PULSE_SERVER)."""
    run_dir = os.path.join(home, "pulse")
    os.makedirs(run_dir, mode=0o700)
    socket_path = os.path.join(run_dir, "native")
    env = dict(os.environ, XDG_RUNTIME_DIR=run_dir, HOME=run_dir)
    proc = start_process(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                          "--disable-shm=yes", "-L",
                          f"module-native-protocol-unix socket={socket_path} auth-anonymous=1"],
                         log=os.path.join(run_dir, "pulseaudio.log"), env=env, stdout=subprocess.DEVNULL)
    server = f"unix:{socket_path}"
    client = dict(os.environ, PULSE_SERVER=server)
    deadline = time.monotonic() + scaled(timeout)
    while subprocess.run(["pactl", "info"], env=client, capture_output=True).returncode != 0:
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the PulseAudio server did not start")
        time.sleep(0.05)
    subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=e2e"], env=client, check=True,
                   capture_output=True)
    return proc, server


def stop_pulse(proc):
    end_process(proc)


def fake_opener(home, env):
    """A stand-in for the system's link handler, first on the PATH of `env`: it notes each
    address it is given in a file in `home`, which it names in `env` and returns."""
    fake_bin = os.path.join(home, "bin")
    os.makedirs(fake_bin)
    opener = os.path.join(fake_bin, "xdg-open")
    with open(opener, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$TAMRI_E2E_OPENED"\n')
    os.chmod(opener, 0o755)
    env["PATH"] = fake_bin + os.pathsep + env.get("PATH", os.environ.get("PATH", ""))
    env["TAMRI_E2E_OPENED"] = os.path.join(home, "opened.txt")
    return env["TAMRI_E2E_OPENED"]


def write(path, data):
    """Writes bytes to `path`, making its folder first."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# Debian's own python3 has the dbusmock package.
SYSTEM_PYTHON = "/usr/bin/python3"


class PrivateSystemBus:
    """A dbus-daemon of its own, standing in for the system bus at `address`, with one of
    dbusmock's templates on it. A subclass names the template and says by `ready()` when
    the mocked service answers."""

    template = None

    def __init__(self, folder):
        socket_path = os.path.join(folder, "system_bus_socket")
        self.address = f"unix:path={socket_path}"
        self.daemon = start_process(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     f"--address={self.address}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.mock = None
        deadline = time.monotonic() + scaled(20)
        while not os.path.exists(socket_path):
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the private bus did not start")
            time.sleep(0.02)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = start_process([SYSTEM_PYTHON, "-m", "dbusmock", "--system", "--template", self.template],
                                  log=os.path.join(folder, f"dbusmock-{self.template}.log"), env=env,
                                  stdout=subprocess.DEVNULL)
        while not self.ready():
            if self.mock.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the {self.template} mock did not come up")
            time.sleep(0.05)

    def ready(self):
        raise NotImplementedError

    def stop(self):
        for proc in (self.mock, self.daemon):
            if proc:
                end_process(proc)


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def exit_code(self):
        """Prints the tally; 0 when something passed and nothing failed. After a failure the
        artifacts join the kept evidence, and the place is named again."""
        if _Evidence.failures:
            keep_artifacts()
            print(f"evidence of the failure kept in {evidence_folder()}")
        print(f"{self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 and self.passed > 0 else 1

    def fail(self, name, error):
        """Counts a failure outside the checks (the harness's own)."""
        self.failed += 1
        print(f"FAIL {name}: {error}")
        note_failure(name)

    def check(self, name, fn):
        try:
            fn()
            self.passed += 1
            print(f"PASS {name}")
        except Exception as e:  # report every case, not just the first failure
            self.fail(name, e)


def click_element(driver, css, timeout=20):
    """Clicks the element as a user would: once it is shown and enabled (the page may still
    be drawing it), scrolled to the middle of its scrolling box first (a fixed header may
    cover what the driver deems in view), and refused by the driver when hidden or covered."""
    if not driver.wait_for(f"const e = document.querySelector({css!r}); return !!e && !e.disabled", timeout):
        raise AssertionError(f"{css}: not shown and enabled within {scaled(timeout):.0f} s")
    element = driver.s("POST", "/element", {"using": "css selector", "value": css})
    driver.execute("arguments[0].scrollIntoView({block: 'center'}); return 1;", element)
    driver.s("POST", f"/element/{list(element.values())[0]}/click", {})


def click_uncovered(driver, css, meanwhile=None):
    """The driver's own click on the element, refused while something covers it: a toast
    over it goes after its time, as a user would wait, for up to 15 s (scaled); meanwhile()
    runs before each new try when given."""
    deadline = time.monotonic() + scaled(15)
    while True:
        try:
            element = driver.s("POST", "/element", {"using": "css selector", "value": css})
            driver.s("POST", f"/element/{list(element.values())[0]}/click", {})
            return
        except RuntimeError as e:
            if "element click intercepted" not in str(e) or time.monotonic() > deadline:
                raise
            if meanwhile:
                meanwhile()
            time.sleep(0.3)


# The program's identifier: its window's class, its desktop entry's and its icon's name.
APP_ID = "com.tamri.desktop"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def png_pixels(path):
    """The pixels of an 8-bit PNG file (palette, grey, RGB, with or without alpha; any bit
    depth for palette and grey) as (width, height, [ARGB cardinal per pixel, row by row])."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path}: not a PNG file")
    at, chunks, idat = 8, {}, b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IDAT":
            idat += body
        else:
            chunks[kind] = body
        at += 12 + length
    width, height = int.from_bytes(chunks[b"IHDR"][0:4], "big"), int.from_bytes(chunks[b"IHDR"][4:8], "big")
    depth, colour, interlace = chunks[b"IHDR"][8], chunks[b"IHDR"][9], chunks[b"IHDR"][12]
    if interlace:
        raise AssertionError(f"{path}: interlaced PNG")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    bits = channels * depth
    stride, step = (width * bits + 7) // 8, max(1, bits // 8)
    raw, rows, previous, at = zlib.decompress(idat), [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b, c = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        previous = line
    palette = chunks.get(b"PLTE", b"")
    alpha = chunks.get(b"tRNS", b"")
    pixels = []
    for line in rows:
        for x in range(width):
            if depth < 8:
                value = (line[x * depth // 8] >> (8 - depth - (x * depth) % 8)) & ((1 << depth) - 1)
                samples = [value]
            else:
                samples = list(line[x * channels:(x + 1) * channels])
            if colour == 3:
                i = samples[0]
                r, g, b = palette[3 * i:3 * i + 3]
                a = alpha[i] if i < len(alpha) else 255
            elif colour in (0, 4):
                grey = samples[0] * 255 // ((1 << depth) - 1)
                r = g = b = grey
                a = samples[1] if colour == 4 else 255
            else:
                r, g, b = samples[:3]
                a = samples[3] if colour == 6 else 255
            pixels.append((a << 24) | (r << 16) | (g << 8) | b)
    return width, height, pixels


def shown_window(display, title):
    """The id of the shown top-level window titled `title` on the X display (GTK's unmapped
    group leader window bears the program's name too), or None."""
    def x11(*args):
        return subprocess.run(["xwininfo", "-display", display, *args], capture_output=True, text=True,
                              timeout=scaled(30)).stdout
    for line in x11("-root", "-children").splitlines():
        words = line.split(None, 1)
        if len(words) == 2 and words[1].startswith(f'"{title}"') and "IsViewable" in x11("-id", words[0]):
            return words[0]
    return None


def window_identity(display, title):
    """What the desktop learns of the shown top-level window titled `title` on the X
    display, read through xprop: (WM_CLASS as [instance, class], {size: ARGB pixels} of
    its _NET_WM_ICON); ([], {}) while there is no such window."""
    window = shown_window(display, title)
    if window is None:
        return [], {}

    def read(form, name):
        # Without -len xprop shows only the start of a long property (the largest icon).
        out = subprocess.run(["xprop", "-display", display, "-notype", "-len", str(1 << 24), "-id", window,
                              "-f", name, form, name], capture_output=True, text=True, timeout=scaled(30)).stdout
        return out.split("=", 1)[1].strip() if "=" in out else ""
    wm_class = [part.strip().strip('"') for part in read("8s", "WM_CLASS").split(",") if part.strip()]
    numbers = [int(n) for n in read("32c", "_NET_WM_ICON").split(",") if n.strip()]
    icons, at = {}, 0
    while at + 2 <= len(numbers):
        width, height = numbers[at], numbers[at + 1]
        if width != height:
            raise AssertionError(f"a {width}x{height} window icon")
        icons[width] = numbers[at + 2:at + 2 + width * height]
        at += 2 + width * height
    return wm_class, icons


def expect_program_identity(display, icon_folder, title="Tamri App"):
    """The window titled `title` carries the program's class and, at every size, its icon:
    the pixels of the hicolor theme's PNG files in `icon_folder`."""
    seen = {}

    def read():
        seen["identity"] = window_identity(display, title)
        return seen["identity"][1]
    wait_until(read, "the window's icon")
    wm_class, icons = seen["identity"]
    expect(wm_class, [APP_ID, APP_ID], "WM_CLASS")
    expect(sorted(icons), list(ICON_SIZES), "window icon sizes")
    # The colour of a wholly transparent pixel is nobody's business.
    shown = lambda pixels: [p if p >> 24 else 0 for p in pixels]  # noqa: E731
    for size in ICON_SIZES:
        _, _, pixels = png_pixels(os.path.join(icon_folder, f"{size}x{size}", "apps", f"{APP_ID}.png"))
        if shown(icons[size]) != shown(pixels):
            raise AssertionError(f"the {size}x{size} window icon is not the program's icon")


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
    parser.add_argument("--commit", default=None, help="the commit the program was built from")
    parser.add_argument("--icons", default=None, help="the hicolor folder of the program's icon files")
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    note_artifacts(opts.artifacts)

    home, env = private_home("tamri-e2e-")
    # A private home with a Downloads folder, and a fake system browser that notes what
    # it was asked to open.
    env["HOME"] = home
    os.makedirs(os.path.join(home, "Downloads"))
    fake_opener(home, env)

    def cases(driver, results):
        run_cases(driver, results, opts, env, home)
        if opts.product:
            version_marker_case(results, opts)
            crash_case(driver, results, opts, env, home)
    try:
        return run_in_window(opts.app, env, opts.artifacts, cases).exit_code()
    finally:
        remove_scratch(home)


def run_cases(driver, results, opts, env, home):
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

    if opts.icons:
        results.check("the window carries the program's class and icon",
                      lambda: expect_program_identity(env["DISPLAY"], opts.icons))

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
        # The violation's report comes as an event: waited for, not a fixed pause.
        outcome = driver.execute_async("""
            const [limit, done] = arguments;
            window.__inlineRan = false;
            let finished = false;
            const finish = (violation) => { if (!finished) { finished = true; done([window.__inlineRan, violation]); } };
            document.addEventListener('securitypolicyviolation', (e) => finish(e.violatedDirective));
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            setTimeout(() => finish(null), limit);""", int(scaled(10) * 1000))
        expect(outcome[0], False, "an unhashed inline script ran")
        if not (outcome[1] or "").startswith("script-src"):
            raise AssertionError(f"no script-src violation reported: {outcome[1]!r}")
        header = driver.execute_async("""
            const done = arguments[0];
            fetch('/').then((r) => done(r.headers.get('content-security-policy')), (e) => done('fetch failed: ' + e));""")
        if not isinstance(header, str) or not header.startswith("default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-"):
            raise AssertionError(f"policy header: {header!r}")
        types = driver.execute_async("""
            const done = arguments[0];
            Promise.all(['/', '/_app/version.json'].map((p) => fetch(p).then((r) => r.headers.get('content-type'))))
              .then(done, (e) => done('fetch failed: ' + e));""")
        expect(types, ["text/html", "application/json"], "Content-Type headers")
        scripts = driver.execute("return performance.getEntriesByType('resource')"
                                 ".filter((e) => e.name.endsWith('.js')).length")
        if header.count("'sha256-") < 1 + (scripts or 0):
            raise AssertionError(f"policy lists too few hashes: {header!r}")
    results.check("page loads under its policy; unhashed inline script does not run", policy)

    def round_trip():
        settings = os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop", "settings.json")
        typo = '{\n  "crashLogging": false,\n  "pairingPin": "2468",\n}'
        if opts.product:
            # A hand edit with a trailing comma: kept aside before the set replaces it.
            os.makedirs(os.path.dirname(settings), exist_ok=True)
            with open(settings, "w") as f:
                f.write(typo)
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set true")
        if opts.product:
            with open(settings + ".bad") as f:
                expect(f.read(), typo, "settings.json.bad")
        expect(driver.invoke("crash_logging_get"), ("ok", True), "get after set true")
        expect(driver.invoke("crash_logging_set", {"enabled": False}), ("ok", None), "set false")
        expect(driver.invoke("crash_logging_get"), ("ok", False), "get after set false")
        if opts.product:
            with open(settings) as f:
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
    hostile_cases(driver, results, opts, env, home)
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
        second = subprocess.run([opts.app], env=env, timeout=scaled(30), capture_output=True)
        expect(second.returncode, 0, "second start's exit code")
        expect(driver.s("GET", "/title"), EXPECTED_TITLE, "first instance still runs")
    results.check("a second start hands over to the running instance and ends", single_instance)

    def storage_persists():
        driver.execute("localStorage.setItem('tamri.e2e', 'kept'); return true;")
        driver.stop()
        driver.start(opts.app, ["--automation"])
        value = driver.wait_for("return location.protocol === 'app:' && document.readyState === 'complete'"
                                 " && localStorage.getItem('tamri.e2e')")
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


# The page-side reading of one answer, the message of the reply's Error: the value's JSON
# text after a "=", or after a "!" when the call failed; made into {ok, value} for the checks.
READ_REPLY = """(e) => { const r = e && e.message; return typeof r !== 'string' ? ['no answer', String(e)]
    : r.startsWith('=') || r.startsWith('!') ? { ok: r[0] === '=', value: JSON.parse(r.slice(1)) } : r; }"""


def post_raw(driver, text_script, timeout=120):
    """Posts a message text made in the page by `text_script` (an expression) straight
    to the bridge's channel, as a hostile script would; returns the reply or a failure."""
    return driver.execute_async("""
        const done = arguments[0];
        const read = """ + READ_REPLY + """;
        let text;
        try { text = """ + text_script + """; } catch (e) { done(['build failed', String(e)]); return; }
        window.webkit.messageHandlers.tamri.postMessage(text).then(
            (r) => done(['resolved', String(r)]),
            (e) => done(['reply', read(e)]));""")


def alive(driver):
    """The program still runs and answers its own page."""
    expect(driver.execute("return location.href"), "app://localhost/", "page address")
    expect(driver.invoke("crash_logging_get")[0], "ok", "a command after the hostile input")
    expect(driver.execute("return !!window.__TAMRI__ && !!document.querySelector('[data-testid=app-version]')"),
           True, "the own page still shown")


def hostile_cases(driver, results, opts, env, home):
    """Hostile pages and messages: each is refused and the program goes on."""
    opened_file = env["TAMRI_E2E_OPENED"]

    def opened():
        try:
            with open(opened_file) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def navigation():
        for url in ("http://127.0.0.1:9/", "https://example.org/", "data:text/html,<h1>other</h1>",
                    "file:///etc/hostname", "javascript:document.title='changed';void 0"):
            try:
                driver.s("POST", "/url", {"url": url})
            except RuntimeError:
                pass  # a refused navigation may be reported as an error
            expect(driver.s("GET", "/title"), EXPECTED_TITLE, f"title after navigating to {url}")
            alive(driver)
        # The page's own attempt is refused the same way.
        driver.execute("location.href = 'https://example.org/'; return 1;")
        driver.execute_async("setTimeout(arguments[0], 300);")
        alive(driver)
    results.check("navigation to http, https, data, file and javascript addresses is refused", navigation)

    def new_windows():
        driver.execute("""
            const add = (html) => { const d = document.createElement('div'); d.innerHTML = html; document.body.prepend(d); };
            add('<a id="e2e-blank-other" target="_blank" href="https://example.org/l">l</a>');
            add('<a id="e2e-blank-http" target="_blank" href="http://www.tamri.com/plain">h</a>');
            add('<a id="e2e-blank-ok" target="_blank" href="https://www.tamri.com/e2e-link">k</a>');
            return 1;""")
        for css in ("#e2e-blank-other", "#e2e-blank-http"):
            click_element(driver, css)
        driver.execute("for (const url of ['https://example.org/w', 'http://www.tamri.com/plain', 'ftp://www.tamri.com/x',"
                       " 'data:text/html,x', 'https://www.tamri.com/e2e-window']) window.open(url); return 1;")
        click_element(driver, "#e2e-blank-ok")
        deadline = time.monotonic() + scaled(20)
        while time.monotonic() < deadline and len(opened()) < 2:
            time.sleep(0.1)
        # Every refused one came before the admitted ones, so it would be listed by now.
        expect(sorted(opened()), ["https://www.tamri.com/e2e-link", "https://www.tamri.com/e2e-window"],
               "addresses handed to the system browser")
        handles = driver.s("GET", "/window/handles")
        expect(len(handles), 1, "windows")
        alive(driver)
    results.check("window.open and target=_blank go to the system browser only when admitted", new_windows)

    def mail_addresses():
        before = len(opened())
        # A field that asks the mail program for a file, however written and separated.
        for url in ("mailto:a@b.c?subject=x;attach=/etc/shadow", "mailto:a@b.c?cc=d@e.f&%61ttachment=/etc/shadow"):
            expect(driver.invoke("plugin:opener|open_url", {"url": url}), ("err", f"Not allowed to open url {url}"), url)
        wanted = "mailto:a@b.c?cc=d@e.f;bcc=g@h.i&subject=Hi&body=Hello"
        expect(driver.invoke("plugin:opener|open_url", {"url": wanted}), ("ok", None), wanted)
        wait_until(lambda: len(opened()) > before, "the e-mail address handed to the system's handler")
        expect(opened()[before:], [wanted], "addresses handed to the system's handler")
    results.check("e-mail addresses with recipients and text go to the system's handler, those asking for a file not",
                  mail_addresses)

    def downloads():
        planted = os.path.join(home, "Downloads", "e2e-blob.txt")
        with open(planted, "w") as f:
            f.write("planted")
        driver.execute("""
            const add = (html) => { const d = document.createElement('div'); d.innerHTML = html; document.body.prepend(d); };
            const blob = URL.createObjectURL(new Blob(['from blob'], { type: 'text/plain' }));
            add('<a id="e2e-dl-blob" download="e2e-blob.txt" href="' + blob + '">b</a>');
            add('<a id="e2e-dl-data" download="e2e-data.txt" href="data:text/plain,from%20data">d</a>');
            add('<a id="e2e-dl-http" download="e2e-http.txt" href="http://127.0.0.1:9/e2e-http.txt">h</a>');
            return 1;""")
        for css in ("#e2e-dl-blob", "#e2e-dl-data", "#e2e-dl-http"):
            click_element(driver, css)
        driver.execute_async("setTimeout(arguments[0], 500);")
        alive(driver)
        found = [os.path.join(d, n) for d, _, names in os.walk(home) for n in names
                 if n.startswith("e2e-") and n.endswith(".txt")]
        expect(found, [planted], "files written for the download links")
        with open(planted) as f:
            expect(f.read(), "planted", "the planted file")
    results.check("download links write no file and leave a planted one alone", downloads)

    def messages():
        # Building and posting 64 MiB in the page takes a while on a busy machine.
        driver.script_timeout(120)
        big = post_raw(driver, "'{\"cmd\":\"crash_logging_get\",\"args\":{\"x\":\"' + 'a'.repeat(64 * 1024 * 1024) + '\"}}'")
        expect(big, ["reply", {"ok": False, "value": "malformed call"}], "64 MiB message")
        alive(driver)
        deep = post_raw(driver, "'{\"cmd\":\"crash_logging_get\",\"args\":' + '['.repeat(100000) + ']'.repeat(100000) + '}'")
        expect(deep, ["reply", {"ok": False, "value": "malformed call"}], "message nested 100,000 levels")
        alive(driver)
        for text in ("'{\"cmd\":\"crash_logging_get\",\"args\":{\"x\":\"\\ud800\"}}'",
                     "'{\"cmd\":\"crash_logging_get\",\"args\":{\"x\":\"' + String.fromCharCode(0xD800) + '\"}}'"):
            reply = post_raw(driver, text)
            expect(reply[0], "reply", f"invalid UTF-8 answered: {reply}")
            expect(reply[1].get("ok"), False, "invalid UTF-8 refused")
            alive(driver)
        # A well-formed message without the bridge's token is not from the own page.
        expect(post_raw(driver, "'{\"cmd\":\"crash_logging_get\",\"args\":{}}'"),
               ["reply", {"ok": False, "value": "Command crash_logging_get not allowed by ACL"}], "no token")
        # The same from a frame of the page that the bridge was not installed in.
        in_frame = driver.execute_async("""
            const done = arguments[0];
            const read = """ + READ_REPLY + """;
            const frame = document.createElement('iframe');
            document.body.appendChild(frame);
            const channel = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers.tamri;
            if (!channel) { done('no channel'); return; }
            channel.postMessage('{"cmd":"plugin:app|version","args":{}}').then(
                (r) => done(String(r)), (e) => done(read(e)));""")
        if in_frame != "no channel":
            expect(in_frame, {"ok": False, "value": "Command plugin:app|version not allowed by ACL"}, "from a frame")
        alive(driver)
        driver.script_timeout(15)
    results.check("oversized, deep and invalid bridge messages are refused and the program goes on", messages)
    if opts.product:
        return

    def duplicates():
        token = driver.invoke("e2e_token")[1]
        message = ('{"cmd":"set_ui_context","token":' + json.dumps(token) +
                   ',"args":{"context":{"screen":"a","screen":"b"}}}')
        expect(post_raw(driver, json.dumps(message)),
               ["reply", {"ok": False,
                          "value": "invalid args `context` for command `set_ui_context`: duplicate field `screen`"}],
               "a member given twice")
        message = '{"cmd":"set_ui_context","token":' + json.dumps(token) + ',"args":{"context":{"screen":"a"}}}'
        expect(post_raw(driver, json.dumps(message)), ["reply", {"ok": True, "value": None}], "given once")
        alive(driver)
    results.check("a member given twice refuses the argument", duplicates)

    def foreign_page_events():
        hits = []
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        server.settimeout(0.2)
        port = server.getsockname()[1]
        try:
            try:
                driver.s("POST", "/url", {"url": f"http://127.0.0.1:{port}/"})
            except RuntimeError:
                pass
            try:
                conn, _ = server.accept()  # the view may connect ahead; it must ask nothing
                conn.settimeout(1)
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    data = b""
                if data:
                    hits.append(data)
                conn.close()
            except socket.timeout:
                pass
        finally:
            server.close()
        expect(hits, [], "requests reaching the other origin")
        got = driver.execute_async("""
            const done = arguments[0];
            const stop = window.__TAMRI__.listen('e2e://after', (e) => { stop(); done(e.payload); });
            window.__TAMRI__.invoke('e2e_emit', { event: 'e2e://after', payload: 7 });""")
        expect(got, 7, "event at the own page")
    results.check("another origin is never shown, and events reach only the own page", foreign_page_events)

    def stalled_instance_client():
        sock_path = os.path.join(env["XDG_RUNTIME_DIR"], "com.tamri.desktop", "instance.sock")
        silent = []
        try:
            for _ in range(5):
                s = socket.socket(socket.AF_UNIX)
                s.connect(sock_path)
                silent.append(s)
            second = subprocess.run([opts.app], env=env, timeout=scaled(30), capture_output=True)
            expect(second.returncode, 0, "second start's exit code")
            started = time.monotonic()
            expect(driver.invoke("crash_logging_get")[0], "ok", "command while clients stall")
            took = time.monotonic() - started
            if took > scaled(2.5):
                raise AssertionError(f"the window was held up for {took:.1f} s")
        finally:
            for s in silent:
                s.close()
        alive(driver)
    results.check("silent single-instance clients never freeze the window", stalled_instance_client)


def version_marker_case(results, opts):
    """The program file carries "TAMRI-VERSION:" and its version, which an older build's
    self-updater reads from it; markers of that one version only (a build with debug
    information holds it twice)."""
    def marker():
        import re
        with open(opts.app, "rb") as f:
            found = re.findall(rb"TAMRI-VERSION:([0-9A-Za-z.+-]+)\x00", f.read())
        expect(sorted({v.decode() for v in found}), [opts.version or "1.5.0"], "versions marked in the program file")
    results.check("the program file carries its version marker", marker)


def crash_case(driver, results, opts, env, home):
    """Last: the program's start line and a crash report carry the build identifier."""
    def crash():
        text = log_text(env["XDG_DATA_HOME"])
        import re
        m = re.search(r"tamri app started version=\"?1\.5\.0\"? build=\"?TAMRI-COMMIT:([0-9a-f]{40})", text)
        if not m:
            raise AssertionError("no start line with the build identifier in the log")
        if opts.commit:
            expect(m.group(1), opts.commit, "commit in the start line")
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "crash logging on")
        pids = program_pids(opts.app, driver.process.pid)
        expect(len(pids), 1, "the program's process")
        os.kill(pids[0], 11)
        downloads = os.path.join(home, "Downloads")
        deadline = time.monotonic() + scaled(20)
        reports = []
        while time.monotonic() < deadline and not reports:
            reports = [n for n in os.listdir(downloads) if n.startswith("tamri_app_crash_")]
            time.sleep(0.1)
        expect(len(reports), 1, "crash reports")
        while time.monotonic() < deadline and os.path.exists(f"/proc/{pids[0]}/exe"):
            time.sleep(0.1)  # the report is whole once the process has ended
        with open(os.path.join(downloads, reports[0]), encoding="utf-8") as f:
            report = f.read()
        header = f"App version: 1.5.0 ({(opts.commit or m.group(1))[:12]})\n"
        if header not in report or "fatal signal SIGSEGV" not in report:
            raise AssertionError(f"report: {report[:600]!r}")
        ended = 'the program ends on a fatal signal signal="SIGSEGV (Segmentation fault)" thread="main" sender='
        if ended not in log_text(env["XDG_DATA_HOME"]):
            raise AssertionError("the log does not name the end: " + log_text(env["XDG_DATA_HOME"])[-600:])
    results.check("start line and crash report carry the build identifier", crash)


if __name__ == "__main__":
    sys.exit(main())
