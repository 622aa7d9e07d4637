#!/usr/bin/env python3
"""End to end: what the program keeps in the user's folders, through the real window.
Before the start, under a umask that takes nothing away, the folders are left as an
earlier version left them (open to every user), and things that are no such files have
taken the places of the settings, the preset list and the soundscape marks: a FIFO and a
link to /dev/zero. The program starts all the same and answers as if the files were
missing, saves over them (keeping them aside, unread), survives a settings file whose
PIN is nested a million levels deep, and leaves its folders and files to their owner
alone. The web view keeps its caches in the cache folder, apart from the page's data.

A second start finds the user's own links, as a dotfile manager and a folder moved to
another disk leave them: the settings folder and the data folder are links, and a
downloaded track is a link to a file elsewhere. The setting is read and saved where the
link leads, the day's log and the soundscapes are kept there, and the linked track plays.

A third start finds a FIFO at the day's log file (its name for today and tomorrow, UTC)
and links at the names the program writes: another user's at settings.json, and the
user's own at the temporary files of the settings, the presets and the marks. The window
shows its page all the same (the log is refused, not waited on), the saves go on, and
nothing the links lead to is read, written or chmodded. A fourth finds another user's
links in place of the settings folder and the data folder: neither is used. (Only root
can give a link to another user: without root, the cases that need one are left out.)"""

import datetime
import hashlib
import json
import os
import stat
import subprocess
import sys

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (expect, open_window, parse_options, private_env, run_guarded, serve_storage,  # noqa: E402
                     start_pulse, stop_https_server, stop_pulse, wait_until, write)

# The soundscape manifest's place in the object storage.
MANIFEST_PATH = "tamri-soundscapes/soundscapes-manifest.json"
# Another account's uid, for links that are not the user's: only root can give them away.
OTHER_USER = 65534 if os.geteuid() == 0 else None


def main():
    opts = parse_options(("--server", "the test HTTPS server program"), "--storage-origin")

    def body(run):
        env = private_env(run.scratch)
        config = os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop")
        data = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop")
        os.makedirs(os.path.join(data, "logs"))
        os.makedirs(config)
        for folder in (config, data, os.path.join(data, "logs")):
            os.chmod(folder, 0o755)
        os.mkfifo(os.path.join(config, "settings.json"))
        os.symlink("/dev/zero", os.path.join(config, "eq_presets.json"))
        os.mkfifo(os.path.join(config, "soundscape-marks.json"))
        # The program inherits the umask through the driver.
        old = os.umask(0)
        try:
            driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        finally:
            os.umask(old)
        run_cases(driver, run.results, config, data, os.path.join(env["XDG_CACHE_HOME"], "com.tamri.desktop"))

    def linked(run):
        env = private_env(run.scratch)
        pulse, env["PULSE_SERVER"] = start_pulse(run.scratch)
        run.on_end(stop_pulse, pulse)
        server, serve_dir = serve_storage(opts.server, run.scratch, env, opts.storage_origin)
        run.on_end(stop_https_server, server)
        places = {"dotfiles": os.path.join(run.scratch, "dotfiles", "tamri"),
                  "disk": os.path.join(run.scratch, "disk", "tamri")}
        for folder in places.values():
            os.makedirs(folder)
            os.chmod(os.path.dirname(folder), 0o755)
        with open(os.path.join(places["dotfiles"], "settings.json"), "w") as f:
            f.write('{"crashLogging": true}')
        os.symlink(places["dotfiles"], os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop"))
        os.symlink(places["disk"], os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop"))
        places["track"] = serve_tracks(serve_dir, opts.storage_origin, os.path.join(run.scratch, "disk"))
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_linked_cases(driver, run.results, env, places)

    def planted(run):
        env = private_env(run.scratch)
        config = os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop")
        logs = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "logs")
        os.makedirs(config)
        os.makedirs(logs)
        today = datetime.datetime.now(datetime.timezone.utc).date()
        fifos = [os.path.join(logs, "tamri-app.%s.log" % day.isoformat())
                 for day in (today, today + datetime.timedelta(days=1))]
        for fifo in fifos:
            os.mkfifo(fifo)
        outside = os.path.join(run.scratch, "outside")
        os.makedirs(outside)
        targets = {}
        # The names the program only ever makes anew: not even the user's own link is
        # followed there. At settings.json, which it reads, another user's.
        links = {"settings.json.tmp": None, "eq_presets.json.tmp": None, "soundscape-marks.tmp": None}
        if OTHER_USER is not None:
            links["settings.json"] = OTHER_USER
        for name, owner in links.items():
            target = os.path.join(outside, name)
            with open(target, "w") as f:
                f.write('{"crashLogging": true}')
            os.chmod(target, 0o644)
            os.symlink(target, os.path.join(config, name))
            if owner is not None:
                os.lchown(os.path.join(config, name), owner, owner)
            targets[name] = target
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_planted_cases(driver, run.results, config, fifos, targets)

    def others(run):
        env = private_env(run.scratch)
        places = {}
        for name, home in (("settings", "XDG_CONFIG_HOME"), ("data", "XDG_DATA_HOME")):
            target = os.path.join(run.scratch, "elsewhere", name)
            os.makedirs(target)
            os.chmod(target, 0o755)
            link = os.path.join(env[home], "com.tamri.desktop")
            os.symlink(target, link)
            os.lchown(link, OTHER_USER, OTHER_USER)
            places[name] = target
        with open(os.path.join(places["settings"], "settings.json"), "w") as f:
            f.write('{"crashLogging": true}')
        os.chmod(os.path.join(places["settings"], "settings.json"), 0o644)
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_others_cases(driver, run.results, places)

    codes = [run_guarded(run, "tamri-e2e-files-").exit_code() for run in (body, linked, planted)]
    if OTHER_USER is None:
        print("skipped: another user's links (only root can give a link away)")
    else:
        codes.append(run_guarded(others, "tamri-e2e-files-").exit_code())
    return max(codes)


def serve_tracks(serve_dir, origin, folder):
    """A three-second tone made by FFmpeg in `folder`, served under two track ids with a
    manifest listing both; returns the tone's path."""
    track = os.path.join(folder, "tone.m4a")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=3", "-c:a", "aac", "-b:a", "96k", track], check=True)
    with open(track, "rb") as f:
        audio = f.read()
    write(os.path.join(serve_dir, "e2e", "tone.m4a"), audio)
    asset = {"url": f"{origin}/e2e/tone.m4a", "bytes": len(audio), "sha256": hashlib.sha256(audio).hexdigest()}
    manifest = {"version": 1, "tracks": [{"id": track_id, "title": "Tone", "audio": asset}
                                         for track_id in ("e2e_own", "e2e_other")]}
    write(os.path.join(serve_dir, MANIFEST_PATH), json.dumps(manifest).encode())
    return track


def kind(path):
    mode = os.lstat(path).st_mode
    return "fifo" if stat.S_ISFIFO(mode) else "link" if stat.S_ISLNK(mode) else "file" if stat.S_ISREG(mode) else "?"


def mode(path):
    return oct(stat.S_IMODE(os.stat(path).st_mode))


def run_cases(driver, results, config, data, cache):
    settings = os.path.join(config, "settings.json")

    def answers():
        expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch")
        expect(driver.invoke("eq_presets_get"), ("ok", []), "the presets")
        expect(driver.invoke("soundscape_marks"), ("ok", {"announced": [], "seen": []}), "the marks")
    results.check("the program starts and answers as if its files were missing", answers)

    def saves():
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set the switch")
        expect(driver.invoke("crash_logging_get"), ("ok", True), "the switch")
        expect(driver.invoke("eq_presets_set", {"presets": []}), ("ok", None), "save the presets")
        expect(driver.invoke("soundscape_mark", {"kind": "seen", "ids": ["a_b"]}), ("ok", None), "mark")
        expect(driver.invoke("soundscape_marks"), ("ok", {"announced": [], "seen": ["a_b"]}), "the marks")
        expect([kind(os.path.join(config, n)) for n in ("settings.json", "eq_presets.json", "soundscape-marks.json")],
               ["file", "file", "file"], "the saved files")
        expect([kind(os.path.join(config, n)) for n in ("settings.json.bad", "eq_presets.json.bad")],
               ["fifo", "link"], "what stood in their places, kept aside")
    results.check("saves replace them, keeping what stood there aside unread", saves)

    def deep():
        text = '{"crashLogging": true, "pairingPin": ' + "[" * 1_000_000 + "]" * 1_000_000 + "}"
        with open(settings, "w") as f:
            f.write(text)
        expect(driver.invoke("crash_logging_set", {"enabled": False}), ("ok", None), "set the switch")
        expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch")
        with open(settings) as f:
            expect(json.load(f), {"crashLogging": False}, "the file written")
        with open(settings + ".bad") as f:
            expect(f.read() == text, True, "the deep file kept aside")
    results.check("a settings file nested a million levels deep is set aside, the program lives on", deep)

    def private():
        logs = os.path.join(data, "logs")
        expect([mode(f) for f in (config, data, logs)], ["0o700"] * 3, "the folders")
        files = [os.path.join(config, n) for n in ("settings.json", "eq_presets.json", "soundscape-marks.json")]
        files += [os.path.join(logs, n) for n in sorted(os.listdir(logs)) if n.endswith(".log")]
        expect(len(files) > 3, True, "a log file written")
        expect({os.path.basename(f): mode(f) for f in files}, {os.path.basename(f): "0o600" for f in files}, "the files")
    results.check("the program's folders and files are the user's alone", private)

    def caches():
        expect(sorted(os.listdir(cache)), ["webview"], "the cache folder")
        expect([mode(f) for f in (cache, os.path.join(cache, "webview"))], ["0o700"] * 2, "the cache folders")
        expect(sorted(os.listdir(os.path.join(data, "webview"))).count("cache"), 0, "caches among the page's data")
    results.check("the web view keeps its caches in the cache folder, apart from the page's data", caches)


def run_linked_cases(driver, results, env, places):
    dotfiles, disk = places["dotfiles"], places["disk"]

    def settings():
        expect(driver.invoke("crash_logging_get"), ("ok", True), "the switch, read through the link")
        expect(driver.invoke("crash_logging_set", {"enabled": False}), ("ok", None), "set the switch")
        with open(os.path.join(dotfiles, "settings.json")) as f:
            expect(json.load(f), {"crashLogging": False}, "the settings where the link leads")
        expect(driver.invoke("eq_presets_set", {"presets": []}), ("ok", None), "save the presets")
        expect(kind(os.path.join(dotfiles, "eq_presets.json")), "file", "the presets where the link leads")
        expect(kind(os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop")), "link", "the settings folder")
    results.check("a linked settings folder: the setting is read and saved where the link leads", settings)

    def data():
        today = datetime.datetime.now(datetime.timezone.utc).date()
        logs = os.path.join(disk, "logs")
        wait_until(lambda: any(os.path.isfile(os.path.join(logs, "tamri-app.%s.log" % day.isoformat()))
                               for day in (today, today + datetime.timedelta(days=1))),
                   "the day's log where the link leads")

        def listed():
            expect(driver.invoke("soundscape_refresh"), ("ok", None), "soundscape_refresh")
            return [t["id"] for t in driver.invoke("soundscape_list")[1] if t["id"].startswith("e2e_")]
        wait_until(lambda: listed() == ["e2e_own", "e2e_other"], "the served tracks listed", every=0.2)
        expect(kind(os.path.join(disk, "soundscapes", "manifest.json")), "file", "the cached manifest")
        expect(kind(os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop")), "link", "the data folder")
    results.check("a linked data folder: the day's log and the soundscapes are kept where the link leads", data)

    def track():
        with open(places["track"], "rb") as f:
            name = "-%s.m4a" % hashlib.sha256(f.read()).hexdigest()[:16]
        soundscapes = os.path.join(disk, "soundscapes")
        os.symlink(places["track"], os.path.join(soundscapes, "e2e_own" + name))
        if OTHER_USER is not None:
            other = os.path.join(soundscapes, "e2e_other" + name)
            os.symlink(places["track"], other)
            os.lchown(other, OTHER_USER, OTHER_USER)
            expect(driver.invoke("soundscape_play", {"id": "e2e_other"}),
                   ("err", {"code": "soundscape_play_failed", "detail": "is a symbolic link"}),
                   "another user's link at a track's name")
        downloaded = {t["id"]: t["downloaded"] for t in driver.invoke("soundscape_list")[1]}
        expect(downloaded["e2e_own"], True, "the linked track counts as downloaded")
        driver.execute("""
            window.__sound = [];
            window.__TAMRI__.listen('soundscape://state', (e) => window.__sound.push(e.payload));
            return 1;""")
        expect(driver.invoke("soundscape_play", {"id": "e2e_own"}), ("ok", None), "soundscape_play")
        rising = driver.wait_for("""
            const s = window.__sound.filter((x) => x.playing && x.id === 'e2e_own');
            return s.length >= 2 && s.some((x) => x.positionMs > s[0].positionMs);""", timeout=30)
        expect(rising, True, "the linked track playing with a rising position")
    results.check("a downloaded track that is the user's link plays", track)


def run_planted_cases(driver, results, config, fifos, targets):
    def untouched():
        for name, target in targets.items():
            with open(target) as f:
                expect(f.read(), '{"crashLogging": true}', "what the link at %s leads to" % name)
            expect(mode(target), "0o644", "the mode of what the link at %s leads to" % name)

    def answers():
        # The page is there (the start did not wait on the FIFO), and the link at
        # settings.json was not read through.
        expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch")
        expect([kind(fifo) for fifo in fifos], ["fifo", "fifo"], "the FIFOs at the log's names")
        untouched()
    results.check("the page shows with a FIFO at the day's log file; links are not read", answers)

    def saves():
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set the switch")
        expect(driver.invoke("eq_presets_set", {"presets": []}), ("ok", None), "save the presets")
        expect(driver.invoke("soundscape_mark", {"kind": "seen", "ids": ["a_b"]}), ("ok", None), "mark")
        expect([kind(os.path.join(config, n)) for n in ("settings.json", "eq_presets.json", "soundscape-marks.json")],
               ["file", "file", "file"], "the saved files")
        if "settings.json" in targets:
            expect(kind(os.path.join(config, "settings.json.bad")), "link", "the link at settings.json, kept aside")
        untouched()
    results.check("saves go on without writing through the links", saves)


def run_others_cases(driver, results, places):
    def untouched():
        with open(os.path.join(places["settings"], "settings.json")) as f:
            expect(f.read(), '{"crashLogging": true}', "the settings another user's link leads to")
        expect(sorted(os.listdir(places["settings"])), ["settings.json"], "the settings folder's files")
        expect(os.listdir(places["data"]), [], "the data folder's files")
        expect([mode(places[n]) for n in ("settings", "data")], ["0o755", "0o755"], "the folders' modes")

    def refused():
        expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch")
        expect(driver.invoke("crash_logging_set", {"enabled": True}),
               ("err", {"code": "settings_save_failed", "detail": "is a symbolic link"}), "set the switch")
        untouched()
    results.check("another user's links at the settings and data folders are not used", refused)


if __name__ == "__main__":
    sys.exit(main())
