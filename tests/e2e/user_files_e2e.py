#!/usr/bin/env python3
"""End to end: what the program keeps in the user's folders, through the real window.
Before the start, under a umask that takes nothing away, the folders are left as an
earlier version left them (open to every user), and things that are no such files have
taken the places of the settings, the preset list and the soundscape marks: a FIFO and a
link to /dev/zero. The program starts all the same and answers as if the files were
missing, saves over them (keeping them aside, unread), survives a settings file whose
PIN is nested a million levels deep, and leaves its folders and files to their owner
alone. The web view keeps its caches in the cache folder, apart from the page's data.

A second start finds a FIFO at the day's log file (its name for today and tomorrow, UTC)
and links at the names the program writes: settings.json, its temporary file, and the
temporary files of the presets and the marks. The window shows its page all the same (the
log is refused, not waited on), the saves go on, and nothing the links lead to is read,
written or chmodded."""

import datetime
import json
import os
import stat
import sys

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import expect, open_window, parse_options, private_env, run_guarded  # noqa: E402


def main():
    opts = parse_options()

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
        for name in ("settings.json", "settings.json.tmp", "eq_presets.json.tmp", "soundscape-marks.tmp"):
            target = os.path.join(outside, name)
            with open(target, "w") as f:
                f.write('{"crashLogging": true}')
            os.chmod(target, 0o644)
            os.symlink(target, os.path.join(config, name))
            targets[name] = target
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_planted_cases(driver, run.results, config, fifos, targets)

    first = run_guarded(body, "tamri-e2e-files-")
    second = run_guarded(planted, "tamri-e2e-files-")
    return max(first.exit_code(), second.exit_code())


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
        expect(kind(os.path.join(config, "settings.json.bad")), "link", "the link at settings.json, kept aside")
        untouched()
    results.check("saves go on without writing through the links", saves)


if __name__ == "__main__":
    sys.exit(main())
