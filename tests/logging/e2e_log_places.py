#!/usr/bin/env python3
"""End to end: where the real program's records go, and what they may carry. Started under
Xvfb with a private home, four times:
  - its soundscape manifest, from the local test HTTPS server, has a track whose id holds a
    non-breaking and a narrow space, a line feed, a forged record and terminal escapes: the
    log file and standard error (in colour) show the id escaped, on the record's own line,
    and the two spaces as given;
  - the manifest repeats a key that holds the same: the failed fetch's record shows it
    escaped too;
  - a folder of the user's took the day's log file name, and neither the single-instance
    folder nor the page's storage can be had: the program runs on without a log file,
    says why on standard error, and its warnings and records go there;
  - a log file dated in the future lies beside today's: killed by a fatal signal, the
    program writes the record of its end to today's file, and the crash report's log lines
    are that file's."""

import datetime
import glob
import json
import os
import re
import signal
import stat
import sys

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "soundscape"))
from run_e2e import (end_process, expect, parse_options, private_env, run_script, scaled, serve_storage,  # noqa: E402
                     start_process, stop_https_server, wait_until, write)
from e2e_soundscapes import MANIFEST_PATH  # noqa: E402

# A record that the program never writes: its time is long past, and its escape code
# (blink) is none of the colours of the standard-error copy.
FORGED = "1999-01-01T00:00:00.000000Z ERROR tamri_app_lib::crash: crash report written file=/tmp/forged\x1b[5mFORGED"
FORGED_SHOWN = "1999-01-01T00:00:00.000000Z ERROR tamri_app_lib::crash: crash report written file=/tmp/forged" \
               "\\u{1b}[5mFORGED"


def without_own_colours(text):
    """The standard-error copy without the colour and style codes it adds (reset, dim,
    italic and the levels' colours); any other escape code stays."""
    return re.sub(r"\x1b\[(0|2|3|3[1-5])m", "", text)


def text_of(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def log_files(home):
    return sorted(glob.glob(os.path.join(home, "data", "com.tamri.desktop", "logs", "*.log")))


def main():
    opts = parse_options(("--server", "the test HTTPS server program"), "--storage-origin")

    def body(run):
        display = run.display()

        def start(name, prepare=None, colour=False):
            """The program started in a home of its own (`prepare(home, env)` first); returns
            (the process, its home, the file that takes its standard error)."""
            home = os.path.join(run.scratch, name)
            env = private_env(home)
            env["HOME"] = home
            env["DISPLAY"] = display
            run.session_bus(env)
            if not colour:
                env["NO_COLOR"] = "1"
            env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-system-bus")
            env["ASAN_OPTIONS"] = "detect_leaks=0" + (":" + env["ASAN_OPTIONS"] if env.get("ASAN_OPTIONS") else "")
            if prepare:
                prepare(home, env)
            err_path = os.path.join(opts.artifacts, f"{name}.stderr.txt")
            with open(err_path, "wb") as err:
                proc = start_process([opts.app], env=env, stdout=open(os.path.join(opts.artifacts, f"{name}.stdout.txt"),
                                                                      "wb"), stderr=err)
            run.on_end(end_process, proc)
            return proc, home, err_path

        def serving(manifest_text):
            """Prepares a start whose storage origin is the local test server, serving
            `manifest_text` as the soundscape manifest."""
            def prepare(home, env):
                server, served = serve_storage(opts.server, home, env, opts.storage_origin)
                run.on_end(stop_https_server, server)
                write(os.path.join(served, MANIFEST_PATH), manifest_text.encode())
            return prepare

        def expect_escaped(home, err_path, message):
            """The record `message` shows the forged text escaped, in the file and on standard
            error; no line of either begins with the forged record or carries its escape."""
            def found():
                lines = [line for path in log_files(home) for line in text_of(path).split("\n") if message in line]
                return lines if any(FORGED_SHOWN in line for line in lines) else None
            lines = wait_until(found, f"the record {message!r} in the log", timeout=120)
            expect(len(lines), 1, "records")
            shown = [line for line in without_own_colours(text_of(err_path)).split("\n") if message in line]
            expect(len(shown), 1, "records on standard error")
            expect(FORGED_SHOWN in shown[0], True, f"escaped on standard error: {shown[0]!r}")
            for what, text in [("the log", "".join(text_of(p) for p in log_files(home))),
                               ("standard error", text_of(err_path))]:
                expect([line for line in text.split("\n") if line.startswith("1999-")], [], f"forged lines in {what}")
                expect("\x1b[5m" in text, False, f"the forged escape code in {what}")

        def forged_track_id():
            manifest = {"version": 1, "tracks": [{"id": "rain\u00a0\u202f\n" + FORGED, "title": "Rain", "audio": {
                "url": f"{opts.storage_origin}/a.m4a", "bytes": 1, "sha256": "00" * 32}}]}
            proc, home, err_path = start("track-id", serving(json.dumps(manifest)), colour=True)
            expect_escaped(home, err_path, "soundscape manifest: track skipped id=rain\u00a0\u202f\\n")
            expect(proc.poll(), None, "the program still runs")
            end_process(proc)

        run.results.check("a manifest's track id is logged escaped, in the file and in colour on standard error, "
                          "its spaces as given",
                          forged_track_id)

        def forged_repeated_key():
            key = json.dumps("k\n" + FORGED)
            proc, home, err_path = start("repeated-key", serving(f'{{"version": 1, "tracks": [], {key}: 1, {key}: 2}}'))
            expect_escaped(home, err_path, "soundscape manifest fetch failed")
            expect(proc.poll(), None, "the program still runs")
            end_process(proc)

        run.results.check("a manifest's repeated key is logged escaped", forged_repeated_key)

        def refused_log_file():
            taken = {}

            def prepare(home, env):
                logs = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "logs")
                os.makedirs(logs, mode=0o700)
                # The user's own, unlike what the program moves aside (another user's link,
                # a FIFO): it stays, and the day has no log file.
                taken["path"] = os.path.join(logs, f"tamri-app.{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}.log")
                os.mkdir(taken["path"], 0o700)
                # Files where the single-instance folder (in the runtime folder, else the cache
                # folder) and the engine's cache folder would go.
                for base in ("XDG_RUNTIME_DIR", "XDG_CACHE_HOME"):
                    write(os.path.join(env[base], "com.tamri.desktop"), b"not a folder")

            proc, home, err_path = start("taken", prepare)
            records = (" WARN tamri_app_lib::shell: single instance unavailable error=",
                       " WARN tamri_app_lib::shell: page storage kept for this run only error=",
                       "  INFO tamri_app_lib: tamri app started version=")

            def shown():
                text = text_of(err_path)
                return text if all(record in text for record in records) else None
            text = wait_until(lambda: shown() or proc.poll() is not None, "the start's records on standard error",
                              timeout=120)
            expect(proc.poll(), None, "the program still runs")
            expect("log init failed (continuing without a log file): build log appender: failed to "
                   "create log file: Is a directory\n" in text, True,
                   f"the reason on standard error: {text[:2000]!r}")
            expect(stat.S_ISDIR(os.lstat(taken["path"]).st_mode), True, "the folder left as it was")
            expect(log_files(home), [taken["path"]], "log files")
            proc.send_signal(signal.SIGTERM)
            expect(proc.wait(scaled(120)), -signal.SIGTERM, "ended by the termination signal")

        run.results.check("with a folder at the day's log name, the program's records go to standard error",
                          refused_log_file)

        def future_dated_log():
            future = {}

            def prepare(home, env):
                logs = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "logs")
                os.makedirs(logs, mode=0o700)
                future["path"] = os.path.join(logs, "tamri-app.2999-12-31.log")
                write(future["path"], b"planted\n")
                write(os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop", "settings.json"),
                      b'{\n  "crashLogging": true\n}')
                os.makedirs(os.path.join(home, "Downloads"))

            proc, home, err_path = start("future", prepare)
            today = wait_until(lambda: [p for p in log_files(home) if p != future["path"] and
                                        "tamri app started" in text_of(p)] or proc.poll() is not None,
                               "the start line in today's log", timeout=120)
            expect(proc.poll(), None, "the program still runs")
            proc.send_signal(signal.SIGSEGV)
            proc.wait(scaled(120))
            expect(text_of(future["path"]), "planted\n", "the file dated in the future")
            ended = 'the program ends on a fatal signal signal="SIGSEGV (Segmentation fault)"'
            expect(ended in text_of(today[0]), True, "the record of the end in today's log")
            reports = glob.glob(os.path.join(home, "Downloads", "tamri_app_crash_*.txt"))
            expect(len(reports), 1, "crash reports")
            lines = text_of(reports[0]).split("--- LAST 400 LOG LINES ---\n", 1)[1]
            expect("planted" in lines, False, "the future file's line in the report")
            expect("tamri app started" in lines and ended in lines, True, f"today's lines in the report: {lines[-600:]!r}")

        run.results.check("a log file dated in the future takes neither the record of the end nor the report's lines",
                          future_dated_log)
    return run_script(body, "tamri-log-places-")


if __name__ == "__main__":
    sys.exit(main())
