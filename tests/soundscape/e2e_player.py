#!/usr/bin/env python3
"""End to end: the real program downloads a track made here with FFmpeg's AAC encoder
from a local HTTPS server process, plays it on a private PulseAudio server's null sink,
and is paused, sought, resumed and stopped through its window (WebKitWebDriver under
Xvfb); "default_output" names the null sink "other"."""

import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from run_e2e import (expect, open_window, parse_options, private_env, run_script, scaled, serve_storage,  # noqa: E402
                     start_pulse, stop_https_server, stop_pulse, write)
from e2e_soundscapes import MANIFEST_PATH  # noqa: E402


def main():
    opts = parse_options("--server", "--storage-origin")

    def body(run):
        home = run.scratch
        env = private_env(home)
        pulse, env["PULSE_SERVER"] = start_pulse(home)
        run.on_end(stop_pulse, pulse)
        server, serve_dir = serve_storage(opts.server, home, env, opts.storage_origin)
        run.on_end(stop_https_server, server)
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=20)
        run_cases(driver, run.results, opts, serve_dir, home)
    return run_script(body, "tamri-e2e-player-")


def serve_tone(serve_dir, origin, home, track_id):
    """A three-second two-tone track made by FFmpeg, served with a manifest listing it;
    returns the track's bytes."""
    track = os.path.join(home, "tone.m4a")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=3",
                    "-c:a", "aac", "-aac_pns", "0", "-b:a", "128k", track], check=True)
    with open(track, "rb") as f:
        audio = f.read()
    write(os.path.join(serve_dir, "e2e", "tone.m4a"), audio)
    manifest = {"version": 1, "tracks": [{"id": track_id, "title": "Tone", "audio": {
        "url": f"{origin}/e2e/tone.m4a", "bytes": len(audio), "sha256": hashlib.sha256(audio).hexdigest()}}]}
    write(os.path.join(serve_dir, MANIFEST_PATH), json.dumps(manifest).encode())
    return audio


def run_cases(driver, results, opts, serve_dir, home):
    driver.execute("""
        window.__sound = [];
        window.__TAMRI__.listen('soundscape://catalog', (e) => window.__sound.push(['catalog', e.payload]));
        window.__TAMRI__.listen('soundscape://download', (e) => window.__sound.push(['download', e.payload]));
        window.__TAMRI__.listen('soundscape://state', (e) => window.__sound.push(['state', e.payload]));
        return 1;""")

    serve_tone(serve_dir, opts.storage_origin, home, "e2e_tone")

    def download():
        deadline = time.monotonic() + scaled(60)
        while True:
            expect(driver.invoke("soundscape_refresh"), ("ok", None), "soundscape_refresh")
            _, tracks = driver.invoke("soundscape_list")
            if any(t["id"] == "e2e_tone" for t in tracks):
                break
            if time.monotonic() > deadline:
                raise AssertionError("the served manifest was never listed")
            time.sleep(0.2)
        expect(driver.invoke("soundscape_download", {"id": "e2e_tone"}), ("ok", None), "soundscape_download")
        done = driver.wait_for("""return window.__sound.some((e) => e[0] === 'download' && e[1].done)""", timeout=60)
        expect(done, True, "download done")
    results.check("the generated track is downloaded", download)

    def states():
        return driver.execute("return window.__sound.filter((e) => e[0] === 'state').map((e) => e[1])")

    def play():
        expect(driver.invoke("soundscape_play", {"id": "e2e_tone"}), ("ok", None), "soundscape_play")
        rising = driver.wait_for("""
            const s = window.__sound.filter((e) => e[0] === 'state' && e[1].playing && e[1].id === 'e2e_tone')
                                    .map((e) => e[1]);
            return s.length >= 2 && s.some((x) => x.positionMs > s[0].positionMs);""", timeout=30)
        expect(rising, True, f"playing with a rising position: {states()}")
        expect(states()[-1]["durationMs"], 3000, "durationMs")
    results.check("playing shows in soundscape://state with a rising positionMs", play)

    def pause_seek_resume():
        expect(driver.invoke("soundscape_pause"), ("ok", None), "soundscape_pause")
        paused = driver.wait_for("""const s = window.__sound.filter((e) => e[0] === 'state');
                                    return s.length > 0 && s[s.length - 1][1].playing === false""", timeout=10)
        expect(paused, True, "paused event")
        expect(driver.invoke("soundscape_seek", {"position_ms": 2500}), ("ok", None), "soundscape_seek")
        # The paused track is reopened paused, so nothing plays; the server still takes its
        # first buffer (at most its target length of 75 ms) at once, and the output counts
        # what it hands over.
        sought = driver.wait_for("""return window.__sound.some((e) => e[0] === 'state' && !e[1].playing &&
                                    e[1].positionMs >= 2500 && e[1].positionMs < 2600)""", timeout=10)
        expect(sought, True, f"sought while paused: {states()[-3:]}")
        count = len(states())
        expect(driver.invoke("soundscape_resume"), ("ok", None), "soundscape_resume")
        resumed = driver.wait_for(f"""const s = window.__sound.filter((e) => e[0] === 'state').slice({count});
                                     return s.some((e) => e[1].playing && e[1].positionMs >= 2500 ||
                                                          e[1].playing && e[1].positionMs < 1000)""", timeout=10)
        expect(resumed, True, f"resumed from the sought place: {states()[-3:]}")
    results.check("pause, seek and resume act on the playing track", pause_seek_resume)

    def delete_stops():
        expect(driver.invoke("soundscape_delete_downloads"), ("ok", None), "soundscape_delete_downloads")
        stopped = driver.wait_for("""const s = window.__sound.filter((e) => e[0] === 'state');
                                     return s[s.length - 1][1].id === null""", timeout=10)
        expect(stopped, True, "stopped by the deletion")
        expect(driver.invoke("soundscape_state"),
               ("ok", {"id": None, "playing": False, "positionMs": 0, "durationMs": 0}), "soundscape_state")
    results.check("deleting the downloads stops the track", delete_stops)

    def again_and_again():
        # A command of each kind, many times, and the switch's calls without waiting for the
        # one before: each answers, and the program is still there to answer the next.
        unknown = "u" * 48
        for _ in range(3):
            expect(driver.invoke("soundscape_play", {"id": unknown}),
                   ("err", {"code": "invalid_argument", "detail": "id: " + unknown}), "soundscape_play of no track")
        driver.execute("window.__sound = window.__sound.filter((e) => e[0] !== 'download'); return 1;")
        download()
        for _ in range(2):
            count = len(states())
            expect(driver.invoke("soundscape_play", {"id": "e2e_tone"}), ("ok", None), "soundscape_play")
            expect(driver.invoke("soundscape_pause"), ("ok", None), "soundscape_pause")
            # The deletion stops the track the player has loaded, not one still on its way to
            # it: the player takes the pause in before the deletion is asked for.
            paused = driver.wait_for(f"""const s = window.__sound.filter((e) => e[0] === 'state').slice({count});
                                        return s.some((e) => e[1].playing) && !s[s.length - 1][1].playing""",
                                     timeout=10)
            expect(paused, True, f"played and paused: {states()[-3:]}")
        for _ in range(2):
            expect(driver.invoke("soundscape_delete_downloads"), ("ok", None), "soundscape_delete_downloads")
        stopped = driver.wait_for("""const s = window.__sound.filter((e) => e[0] === 'state');
                                     return s[s.length - 1][1].id === null""", timeout=10)
        expect(stopped, True, "stopped by the deletion")
        answers = driver.execute_async("""
            const done = arguments[arguments.length - 1];
            Promise.all([true, false, true, false, true].map((enabled) =>
              window.__TAMRI__.invoke('crash_logging_set', { enabled }).then(
                (v) => ['ok', v === undefined ? null : v], (e) => ['err', e])))
              .then(done);""")
        expect(answers, [["ok", None]] * 5, "crash_logging_set sent without waiting")
        for enabled in (False, True, False, True):
            expect(driver.invoke("crash_logging_set", {"enabled": enabled}), ("ok", None), "crash_logging_set")
        expect(driver.invoke("crash_logging_get"), ("ok", True), "the last call's value")
        expect(driver.invoke("set_ui_context", {"context": {"screen": "settings"}}), ("ok", None), "set_ui_context")
        expect(driver.invoke("soundscape_state"),
               ("ok", {"id": None, "playing": False, "positionMs": 0, "durationMs": 0}), "soundscape_state")
    results.check("playing, deleting and switching crash logging again and again", again_and_again)

    results.check("default_output names the null sink other",
                  lambda: expect(driver.invoke("default_output"), ("ok", {"route": "other"}), "default_output"))


if __name__ == "__main__":
    sys.exit(main())
