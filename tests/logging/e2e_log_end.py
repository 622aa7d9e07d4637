#!/usr/bin/env python3
"""End to end: the real program under Xvfb, with a private home and every record let
through. Its page's process, killed under the window, is logged and the page loaded again
while the program runs on. Sent a termination signal, the program still ends by that
signal (its handler writes the log first, then hands the signal on), its log names the
signal and its sender, and its log file holds every record it had shown on standard error
before the signal. When its display goes away (the X server ends, or on Wayland the
compositor), the program ends, and its log names that end and the display; on Wayland its
window carries the app id of the program's desktop entry. Quit from the keyboard, it ends by that signal
with a record naming it, also when its standard error is a pipe closed under it. A page
that stops answering in its window is logged, and so is its answer when it comes."""

import glob
import os
import re
import resource
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import (child_pids, end_process, expect, open_window, parse_options, press_keys, private_env,  # noqa: E402
                     process_name, run_script, scaled, start_process, start_xvfb, stop_xvfb, wait_until)

# The private compositor's socket, in the program's runtime folder.
WAYLAND_SOCKET = "wayland-tamri-test"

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
        run.session_bus(env)
        env["NO_COLOR"] = "1"  # standard error then carries the file's bytes
        env["TAMRI_LOG"] = "trace"
        # No system bus of the machine's: the program's Bluetooth side fails and says so.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-system-bus")
        env["ASAN_OPTIONS"] = "detect_leaks=0" + (":" + env["ASAN_OPTIONS"] if env.get("ASAN_OPTIONS") else "")
        err_path = os.path.join(opts.artifacts, "stderr.txt")
        # Its standard output: the page's console.
        with open(err_path, "wb") as err:
            proc = start_process([opts.app], env=env, stdout=open(os.path.join(opts.artifacts, "stdout.txt"), "wb"),
                                 stderr=err)
        run.on_end(end_process, proc)

        def page_processes():
            return [p for p in child_pids(proc.pid) if process_name(p).startswith("WebKitWebProces")]

        def page_process_end():
            def loads():
                return [r for r in log_records(home) if "page loaded uri=\"app://localhost/\"" in r]
            wait_until(lambda: loads() or proc.poll() is not None, "the page's load", timeout=120)
            expect(proc.poll(), None, "the program still runs")
            first = page_processes()
            expect(len(first), 1, "page processes")
            os.kill(first[0], signal.SIGKILL)
            ended = wait_until(lambda: [r for r in log_records(home) if "the page's process ended" in r],
                               "the end of the page's process logged")
            expect(ended[0].split(" ERROR tamri_app_lib::shell: ", 1)[1],
                   'the page\'s process ended reason="crashed" pause_ms=0', "the record")
            wait_until(lambda: any("loading the page again" in r for r in log_records(home)), "the page loaded again")
            wait_until(lambda: len(loads()) == 2, "the page's second load")
            expect(len([p for p in page_processes() if p != first[0]]), 1, "a new page process")
            expect(proc.poll(), None, "the program still runs")

        run.results.check("the page's process killed under the window is logged and the page loaded again",
                          page_process_end)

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
            named = [r for r in written if "the program ends on a termination signal" in r]
            expect([r.split(": ", 1)[1] for r in named],
                   [f'the program ends on a termination signal signal="SIGTERM (Terminated)" sender={os.getpid()} '
                    f'sender_name="{process_name(os.getpid())}"'], "the record of the end")

        run.results.check("a termination signal ends the program once its log is written", ends_by_the_signal)

        def own_home(name):
            """A home of its own for one more start, with the first start's settings."""
            folder = os.path.join(home, name)
            os.makedirs(folder)
            own = private_env(folder)
            for key in ("NO_COLOR", "TAMRI_LOG", "DBUS_SYSTEM_BUS_ADDRESS", "ASAN_OPTIONS"):
                own[key] = env[key]
            return folder, own

        def start_loaded(folder, own, **popen):
            """The program started with `own` (its display and bus set), once its page has loaded."""
            proc = start_process([opts.app], env=own, **popen)
            run.on_end(end_process, proc)
            wait_until(lambda: any("page loaded" in r for r in log_records(folder)) or proc.poll() is not None,
                       "the page's load", timeout=120)
            expect(proc.poll(), None, "the program still runs")
            return proc

        def expect_end_record(folder, wanted):
            """The start's log names its end with exactly `wanted`."""
            named = [r.split(": ", 1)[1] for r in log_records(folder) if "the program ends on" in r]
            expect(named, [wanted], "the record of the end")

        def ends_with_its_display():
            # A home, bus and X server of its own: the server is ended under the program.
            home_lost, env_lost = own_home("display-lost")
            xvfb, env_lost["DISPLAY"] = start_xvfb()
            run.on_end(stop_xvfb, xvfb)
            run.session_bus(env_lost)
            lost = start_loaded(home_lost, env_lost, log=os.path.join(opts.artifacts, "display-lost.txt"))
            end_process(xvfb, grace=0)
            expect(lost.wait(scaled(60)), 1, "the program's exit status")
            expect_end_record(home_lost, f'the program ends on the loss of its display connection thread="main" '
                                         f'display="{env_lost["DISPLAY"]}"')

        run.results.check("the program's display going away ends it with a record naming the display",
                          ends_with_its_display)

        def ends_with_its_compositor():
            # On Wayland: a home, bus and headless compositor of its own, ended under the program.
            home_lost, env_lost = own_home("compositor-lost")
            runtime = env_lost["XDG_RUNTIME_DIR"]
            # With the protocol's requests, in which the window's app id shows.
            weston_log = os.path.join(opts.artifacts, "weston.txt")
            # Started empty: the log of an earlier run in this build folder would add that
            # run's windows to the ones looked for.
            open(weston_log, "wb").close()
            weston = start_process(["weston", "--backend=headless-backend.so", f"--socket={WAYLAND_SOCKET}",
                                    "--idle-time=0", "--no-config", "--logger-scopes=log,proto"],
                                   env=dict(env_lost, XDG_RUNTIME_DIR=runtime), log=weston_log)
            run.on_end(end_process, weston)
            wait_until(lambda: os.path.exists(os.path.join(runtime, WAYLAND_SOCKET)) or weston.poll() is not None,
                       "the compositor's socket", timeout=30)
            expect(weston.poll(), None, "the compositor runs")
            env_lost.pop("DISPLAY", None)
            env_lost["GDK_BACKEND"] = "wayland"
            env_lost["WAYLAND_DISPLAY"] = WAYLAND_SOCKET
            run.session_bus(env_lost)
            lost = start_loaded(home_lost, env_lost, log=os.path.join(opts.artifacts, "compositor-lost.txt"))
            # The desktop ties the window to the program's desktop entry by its app id.
            def app_ids():
                with open(weston_log, encoding="utf-8", errors="replace") as f:
                    return re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', f.read())
            expect(wait_until(app_ids, "the window's app id"), ["com.tamri.desktop"], "the window's app id")
            end_process(weston, grace=0)
            expect(lost.wait(scaled(60)), 1, "the program's exit status")
            expect_end_record(home_lost, f'the program ends on the loss of its display connection thread="main" '
                                         f'display="{WAYLAND_SOCKET}"')

        run.results.check("on Wayland, the window carries the program's app id, and the compositor going away ends the "
                          "program with a record naming the display",
                          ends_with_its_compositor)

        def ends_on_quit():
            # A home and bus of its own; its standard error a pipe whose reader has gone away
            # (a terminal's pipe closed, a log collector restarted).
            home_closed, env_closed = own_home("stderr-closed")
            env_closed["DISPLAY"] = run.display()
            run.session_bus(env_closed)
            closed = start_loaded(home_closed, env_closed, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
            closed.stderr.close()  # the record of the end meets a closed pipe
            # Quit from the keyboard (Ctrl+\) ends it as by default, once it is logged.
            closed.send_signal(signal.SIGQUIT)
            expect(closed.wait(scaled(120)), -signal.SIGQUIT, "ended by the quit signal")
            expect_end_record(home_closed, f'the program ends on a termination signal signal="SIGQUIT (Quit)" '
                                           f'sender={os.getpid()} sender_name="{process_name(os.getpid())}"')

        run.results.check("quit from the keyboard, the program ends by that signal with a record naming it",
                          ends_on_quit)

        def stuck_page():
            # The program in its window under WebKitWebDriver, with a home and bus of its own.
            home_stuck, env_stuck = own_home("stuck-page")
            driver = open_window(run, env_stuck, opts.artifacts, opts.app, page_timeout=60)
            # A key press (Shift: nothing on the page takes it) whose handler keeps the page
            # busy for longer than WebKit waits for the page to take an input event (3 s).
            driver.execute("const busy = arguments[0]; addEventListener('keydown', () => { const end = Date.now() + busy;"
                           " while (Date.now() < end) {} }, { once: true, capture: true }); return 1;",
                           (3 + scaled(2)) * 1000)
            press_keys(driver, "Shift")

            def named():
                return [r.split(": ", 1)[1] for r in log_records(home_stuck) if " tamri_app_lib::shell: the page " in r]
            wait_until(lambda: len(named()) == 2, "the page's silence and its answer logged", 40)
            expect(named(), ["the page stopped answering", "the page answers again"], "the records")

        run.results.check("a page that stops answering, and answers again, is logged", stuck_page)
    return run_script(body, "tamri-log-end-")


def log_records(home):
    """The records of the program's log files so far."""
    found = []
    for path in glob.glob(os.path.join(home, "data", "**", "logs", "tamri-app.*.log"), recursive=True):
        found.extend(records(path))
    return found


if __name__ == "__main__":
    sys.exit(main())
