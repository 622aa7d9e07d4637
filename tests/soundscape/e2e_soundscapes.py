#!/usr/bin/env python3
"""End to end: the real program lists, refreshes, downloads and deletes soundscapes
against a local HTTPS server process (its own test CA, the storage origin mapped onto it
through the test seams), driven through its window by WebKitWebDriver under Xvfb."""

import base64
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import (expect, open_window, parse_options, private_env, run_script, scaled, serve_storage,  # noqa: E402
                     stop_https_server, write)

SHIPPED = ["rain_and_thunder", "rethymno", "pre_jazz_fest", "kuolontahti_atmos", "one_drone_to_rule"]
MANIFEST_PATH = "tamri-soundscapes/soundscapes-manifest.json"


def main():
    opts = parse_options("--server", "--storage-origin")

    def body(run):
        env = private_env(run.scratch)
        server, serve_dir = serve_storage(opts.server, run.scratch, env, opts.storage_origin)
        run.on_end(stop_https_server, server)
        run_cases(open_window(run, env, opts.artifacts, opts.app), run.results, opts, serve_dir)
    return run_script(body, "tamri-e2e-sound-")


def run_cases(driver, results, opts, serve_dir):
    ready = driver.wait_for("return document.readyState === 'complete' && !!window.__TAMRI__")
    if not ready:
        raise RuntimeError("the page did not load")
    driver.execute("""
        window.__sound = [];
        window.__TAMRI__.listen('soundscape://catalog', (e) => window.__sound.push(['catalog', e.payload]));
        window.__TAMRI__.listen('soundscape://download', (e) => window.__sound.push(['download', e.payload]));
        return 1;""")

    def listed():
        status, tracks = driver.invoke("soundscape_list")
        expect(status, "ok", "soundscape_list")
        return tracks

    def shipped_listed():
        expect([t["id"] for t in listed()], SHIPPED, "tracks while the manifest answers 404")
    results.check("while the manifest answers 404 the five shipped tracks are listed", shipped_listed)

    audio = os.urandom(300_000)
    artwork = b"\xff\xd8\xff\xe0" + os.urandom(2000)
    write(os.path.join(serve_dir, "e2e", "track.m4a"), audio)
    write(os.path.join(serve_dir, "e2e", "track.jpg"), artwork)

    def asset(path, data):
        return {"url": f"{opts.storage_origin}/{path}", "bytes": len(data),
                "sha256": hashlib.sha256(data).hexdigest()}
    manifest = {"version": 1, "tracks": [
        {"id": "e2e_track", "title": "End to End", "audio": asset("e2e/track.m4a", audio),
         "artwork": asset("e2e/track.jpg", artwork)}]}

    def refresh_announces():
        write(os.path.join(serve_dir, MANIFEST_PATH), json.dumps(manifest).encode())
        # The start's own refresh may still be in its artwork step; a refresh then ends at
        # its guard, so ask again until the catalogue event comes.
        deadline = time.monotonic() + scaled(60)
        while True:
            expect(driver.invoke("soundscape_refresh"), ("ok", None), "soundscape_refresh")
            if driver.wait_for("return window.__sound.some((e) => e[0] === 'catalog')", timeout=2):
                break
            if time.monotonic() > deadline:
                raise AssertionError("no soundscape://catalog after the refresh")
        got = driver.wait_for("""return window.__sound.filter((e) => e[0] === 'catalog').length >= 2""", timeout=30)
        expect(got, True, "second catalogue event after the artwork")
        tracks = listed()
        expect([t["id"] for t in tracks], SHIPPED[:2] + ["e2e_track"], "tracks after the refresh")
        expect(tracks[2], {"id": "e2e_track", "title": "End to End", "bytes": len(audio), "downloaded": False,
                           "artwork": True}, "new track")
        expected_art = "data:image/jpeg;base64," + base64.b64encode(artwork).decode()
        expect(driver.invoke("soundscape_artwork", {"id": "e2e_track"}), ("ok", expected_art), "artwork")
    results.check("a refresh with a served manifest announces it and lists the new track with artwork",
                  refresh_announces)

    def download():
        expect(driver.invoke("soundscape_download", {"id": "e2e_track"}), ("ok", None), "soundscape_download")
        final = driver.wait_for("""return window.__sound.find((e) => e[0] === 'download' &&
                                   (e[1].done || e[1].error !== undefined)) || null""", timeout=60)
        expect(final, ["download", {"id": "e2e_track", "received": len(audio), "total": len(audio),
                                    "done": True}], "final download event")
        progress = driver.execute("""return window.__sound.filter((e) => e[0] === 'download' && !e[1].done)
                                     .map((e) => e[1].received)""")
        if not progress or any(r >= len(audio) for r in progress):
            raise AssertionError(f"progress events: {progress}")
        expect(listed()[2]["downloaded"], True, "downloaded flag")
        expect(driver.invoke("soundscape_storage"), ("ok", len(audio)), "storage")
    results.check("a download sends progress and a final event, then shows downloaded and is counted", download)

    def delete():
        expect(driver.invoke("soundscape_delete_downloads"), ("ok", None), "soundscape_delete_downloads")
        expect(driver.invoke("soundscape_storage"), ("ok", 0), "storage after deletion")
        expect(listed()[2]["downloaded"], False, "downloaded flag after deletion")
    results.check("deleting the downloads brings the storage back to 0", delete)


if __name__ == "__main__":
    sys.exit(main())
