#!/usr/bin/env python3
"""The end-to-end harness itself, in child runs of this script against the real program:
a run with a failing case keeps its evidence (the program's log, a simulator's log, the
page's console, a screenshot of the window at the failure, the artifacts) under the build
folder and names the place; a passing run keeps nothing; and a run killed outright, as
CTest kills a test at its time limit, leaves none of the processes it started behind."""

import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (PrivateSystemBus, Results, child_pids, end_process, expect, log_text, note_artifacts,  # noqa: E402
                     open_window, private_env, process_name, run_script, scaled, start_process, start_pulse,
                     stop_pulse, wait_until)

SIMULATOR_LINE = "the stand-in simulator's own line"
CONSOLE_LINE = "the page's own console line"
FAILING_CASE = "a deliberately failing case"


class FakeBluetoothd(PrivateSystemBus):
    template = "bluez5"

    def ready(self):
        out = subprocess.run(["dbus-send", f"--bus={self.address}", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.bluez"],
                             capture_output=True, text=True, timeout=20)
        return "boolean true" in out.stdout


def child(opts):
    """One run of the harness: the window with the program, a stand-in simulator, and then
    a failing case, a passing one, or (`hold`) every kind of peer and a wait for the end."""
    def body(run):
        print(f"scratch {run.scratch}", flush=True)
        env = private_env(run.scratch)
        if opts.child == "hold":
            bluetoothd = run.started(FakeBluetoothd(run.scratch))
            env["DBUS_SYSTEM_BUS_ADDRESS"] = bluetoothd.address
            pulse, env["PULSE_SERVER"] = start_pulse(run.scratch)
            run.on_end(stop_pulse, pulse)
        simulator = start_process([sys.executable, "-c", f"import sys, time; print({SIMULATOR_LINE!r}, file=sys.stderr,"
                                                         " flush=True); time.sleep(3600)"],
                                  log=os.path.join(run.scratch, "sim-standin.log"))
        run.on_end(end_process, simulator)
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        wait_until(lambda: "tamri app started" in log_text(env["XDG_DATA_HOME"]), "the program's start line", 60)
        driver.execute(f"console.error({CONSOLE_LINE!r}); return 1;")
        if opts.child == "hold":
            print("ready", flush=True)
            time.sleep(scaled(600))
        elif opts.child == "fail":
            run.results.check(FAILING_CASE, lambda: expect(1, 2, "a number"))
        else:
            run.results.check("a passing case", lambda: None)
    return run_script(body, "tamri-e2e-harness-")


def start_child(opts, mode, artifacts, **popen):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", mode, "--app", opts.app,
                             "--artifacts", artifacts], text=True, **popen)


def descendants(pid):
    """Every process below `pid`."""
    found, todo = [], [pid]
    while todo:
        for c in child_pids(todo.pop()):
            found.append(c)
            todo.append(c)
    return found


def running(pid):
    """Present and not a zombie waiting to be collected."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def parent(opts):
    results = Results()
    # A build folder of its own, so that the kept evidence lands inside it.
    build = tempfile.mkdtemp(prefix="tamri-e2e-harness-build-")
    open(os.path.join(build, "CMakeCache.txt"), "w").close()

    def failing_run_keeps_its_evidence():
        artifacts = os.path.join(build, "tests", "somewhere", "artifacts", "harness-failing")
        out = start_child(opts, "fail", artifacts, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).communicate(
            timeout=scaled(300))[0]
        print(out)
        kept = os.path.join(build, "tests", "e2e", "failed", "harness-failing")
        expect(f"evidence of the failure kept in {kept}" in out, True, "the output names the kept evidence")
        expect(f"FAIL {FAILING_CASE}" in out, True, "the failing case reported")
        scratch = os.path.basename(out.split("scratch ", 1)[1].split()[0])
        home = os.path.join(kept, scratch)
        logs = glob.glob(os.path.join(home, "data", "com.tamri.desktop", "logs", "tamri-app.*.log"))
        expect(len(logs), 1, "the program's log kept")
        with open(logs[0]) as f:
            expect("tamri app started" in f.read(), True, "the program's start line in its kept log")
        with open(os.path.join(home, "sim-standin.log")) as f:
            expect(SIMULATOR_LINE in f.read(), True, "the simulator's line in its kept log")
        with open(os.path.join(kept, "artifacts", "webdriver.log"), errors="replace") as f:
            output = f.read()
        expect(CONSOLE_LINE in output, True, "the page's console in the program's kept output")
        shots = glob.glob(os.path.join(kept, "failure-01-a-deliberately-failing-case.png"))
        expect(len(shots), 1, "a screenshot at the failure")
        with open(os.path.join(kept, "failure-01-a-deliberately-failing-case-webdriver.log"), errors="replace") as f:
            expect(CONSOLE_LINE in f.read(), True, "the program's output as it was at the failure")
        with open(shots[0], "rb") as f:
            expect(f.read(8), b"\x89PNG\r\n\x1a\n", "the screenshot is a PNG")
        expect(os.path.exists(out.split("scratch ", 1)[1].split()[0]), False, "the private folder moved, not copied")
    results.check("a failed run keeps its evidence under the build folder and names the place",
                  failing_run_keeps_its_evidence)

    def passing_run_keeps_nothing():
        artifacts = os.path.join(build, "tests", "somewhere", "artifacts", "harness-passing")
        child_run = start_child(opts, "pass", artifacts, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = child_run.communicate(timeout=scaled(300))[0]
        expect(child_run.returncode, 0, f"the passing run's exit code ({out})")
        scratch = out.split("scratch ", 1)[1].split()[0]
        expect(os.path.exists(scratch), False, "the private folder removed")
        expect(os.path.exists(os.path.join(build, "tests", "e2e", "failed", "harness-passing")), False,
               "no evidence kept")
    results.check("a passing run keeps nothing", passing_run_keeps_nothing)

    def killed_run_leaves_nothing_behind():
        artifacts = os.path.join(build, "tests", "somewhere", "artifacts", "harness-killed")
        child_run = start_child(opts, "hold", artifacts, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        started, scratch = [], None
        try:
            for line in child_run.stdout:
                if line.startswith("scratch "):
                    scratch = line.split(" ", 1)[1].strip()
                if line.strip() == "ready":
                    break
            else:
                raise AssertionError("the held run did not get ready")
            started = descendants(child_run.pid)
            names = sorted({process_name(p) for p in started})
            for wanted in ("Xvfb", "WebKitWebDriver", "dbus-daemon", "pulseaudio", "tamri-app"):
                expect(wanted in names, True, f"{wanted} among the run's processes {names}")
            child_run.kill()  # no handler, no finally: the run ends where it is
            child_run.wait()
            deadline = time.monotonic() + scaled(30)
            while [p for p in started if running(p)] and time.monotonic() < deadline:
                time.sleep(0.1)
            survivors = [f"{p} {process_name(p)}" for p in started if running(p)]
            expect(survivors, [], "processes that outlived the killed run")
        finally:
            for p in started:
                if running(p):
                    try:
                        os.kill(p, signal.SIGKILL)  # not left to the next run
                    except OSError:
                        pass
            if child_run.poll() is None:
                child_run.kill()
                child_run.wait()
            if scratch:
                shutil.rmtree(scratch, ignore_errors=True)  # the killed run could not
    results.check("a run killed outright leaves none of the processes it started", killed_run_leaves_nothing_behind)
    shutil.rmtree(build, ignore_errors=True)
    return results.exit_code()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the program built with the test seams")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--child", choices=["fail", "pass", "hold"], help="one child run (internal)")
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    note_artifacts(opts.artifacts)
    return child(opts) if opts.child else parent(opts)


if __name__ == "__main__":
    sys.exit(main())
