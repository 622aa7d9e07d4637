#!/usr/bin/env python3
"""End to end: the real program (the test build, under AddressSanitizer) started and quit
around its soundscape tasks, driven through its window by WebKitWebDriver under Xvfb:
- started again and again with an old download to move, whose task announces the new
  catalogue while the window is being set up, before its loop runs;
- quit through its window while a download and the manifest refresh are still waiting
  for the storage server, which must end the program promptly and without a sanitizer
  report."""

import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import (expect, open_window, parse_options, private_env, program_pids, run_script,  # noqa: E402
                     sanitizer_log, sanitizer_reports, scaled, serve_storage, stop_https_server, write)
from e2e_soundscapes import MANIFEST_PATH  # noqa: E402

STARTS = 8
IDENTIFIER = "com.tamri.desktop"


def wait_gone(pids, timeout=60):
    deadline = time.monotonic() + scaled(timeout)
    while any(os.path.exists(f"/proc/{pid}/exe") for pid in pids):
        if time.monotonic() > deadline:
            raise AssertionError(f"the program {pids} still runs {timeout} s after it was asked to end")
        time.sleep(0.05)


def main():
    opts = parse_options("--server", "--storage-origin")

    def body(run):
        home = run.scratch
        env = private_env(home)
        reports = sanitizer_log(home, env)
        server, serve_dir = serve_storage(opts.server, home, env, opts.storage_origin)
        run.on_end(stop_https_server, server)
        driver = open_window(run, env, opts.artifacts)
        run_cases(driver, run.results, opts, env, server, serve_dir, reports)
    return run_script(body, "tamri-e2e-sound-life-")


def run_cases(driver, results, opts, env, server, serve_dir, reports):
    local = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER, "soundscapes")
    legacy = os.path.join(env["XDG_CONFIG_HOME"], IDENTIFIER, "soundscapes")

    def start():
        driver.start(opts.app, ["--automation"])
        if not driver.wait_for("return document.readyState === 'complete' && !!window.__TAMRI__", timeout=60):
            raise AssertionError("the page did not load")
        pids = program_pids(opts.app, driver.process.pid)
        expect(len(pids), 1, "the program's process")
        return pids[0]

    def cache_manifest(tracks):
        """The manifest the program finds in its folder at start (the served one answers
        404 unless a case serves it)."""
        write(os.path.join(local, "manifest.json"), json.dumps({"version": 1, "tracks": tracks}).encode())

    def migrating_starts():
        audio = os.urandom(4000)
        digest = hashlib.sha256(audio).hexdigest()
        cache_manifest([{"id": "old_track", "title": "Old", "audio": {
            "url": f"{opts.storage_origin}/e2e/old.m4a", "bytes": len(audio), "sha256": digest}}])
        moved = os.path.join(local, f"old_track-{digest[:16]}.m4a")
        for attempt in range(STARTS):
            if os.path.exists(moved):
                os.remove(moved)
            write(os.path.join(legacy, "old_track.m4a"), audio)
            try:
                pid = start()
                status, tracks = driver.invoke("soundscape_list")
                expect(status, "ok", "soundscape_list")
                expect([t["downloaded"] for t in tracks if t["id"] == "old_track"], [True], "the moved track")
                expect(os.path.exists(legacy), False, "the old folder removed")
            except Exception as e:
                raise AssertionError(f"start {attempt + 1} of {STARTS}: {e}") from e
            finally:
                driver.stop()
            wait_gone([pid])
            expect(sanitizer_reports(reports), [], f"sanitizer reports after start {attempt + 1}")
    results.check(f"{STARTS} starts that each move an old download and announce the catalogue", migrating_starts)

    def quit_mid_download():
        audio = os.urandom(1_000_000)
        write(os.path.join(serve_dir, "e2e", "held.m4a"), audio)
        cache_manifest([{"id": "held_track", "title": "Held", "audio": {
            "url": f"{opts.storage_origin}/e2e/held.m4a", "bytes": len(audio),
            "sha256": hashlib.sha256(audio).hexdigest()}}])
        # The manifest the start's refresh asks for, and the track, both held by the server.
        write(os.path.join(serve_dir, MANIFEST_PATH), json.dumps({"version": 2, "tracks": []}).encode())
        for line in (f"stall /{MANIFEST_PATH} 0", "stall /e2e/held.m4a 200000"):
            server.stdin.write((line + "\n").encode())
            server.stdin.flush()
        pid = start()
        driver.execute("""
            window.__progress = 0;
            window.__TAMRI__.listen('soundscape://download', () => window.__progress++);
            return 1;""")
        expect(driver.invoke("soundscape_download", {"id": "held_track"}), ("ok", None), "soundscape_download")
        expect(driver.wait_for("return window.__progress > 0", timeout=60), True, "the download under way")
        try:
            driver.execute("setTimeout(() => window.close(), 0); return 1;")
        except Exception as e:  # the window may go before the driver's answer
            print(f"note: closing the window: {e}")
        wait_gone([pid], timeout=30)
        driver.stop()
        expect(sanitizer_reports(reports), [], "sanitizer reports after the quit")
    results.check("quitting while a download and the manifest refresh wait ends the program cleanly",
                  quit_mid_download)


if __name__ == "__main__":
    sys.exit(main())
