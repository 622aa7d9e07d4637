#!/usr/bin/env python3
"""End to end: what the program keeps in the user's folders, through the real window.
Before the start, under a umask that takes nothing away, the folders are left as an
earlier version left them (open to every user), and things that are no such files have
taken the places of the settings, the preset list and the soundscape marks: a FIFO and
another user's link to /dev/zero. The program starts all the same and answers as if the
files were missing, saves over them (keeping them aside, unread), keeps a hand-edited
marks file that no longer reads aside before a mark replaces it, survives a settings file
whose PIN is nested a million levels deep, and leaves its folders and files to their owner
alone; its settings folder opened to everyone while it runs loses no mark and no preset,
nor does it when another user swaps it again and again with a link of theirs while marks
are made: every mark answered as done is read back.
The web view keeps its caches in the cache folder, apart from the page's data. What
another user left in those folders (links at the day's log name, today's and tomorrow's,
and at the single instance's lock; a file at the page's storage folder) is moved aside
unfollowed: the day's log is written, a second start hands over to the first, and the
page's storage is kept.

A second start, with a Downloads folder an administrator made immutable (the start says
that crash reports go to the log folder, and a crash leaves its report there), finds the
user's own links, as a dotfile manager and a folder moved to another disk leave them:
the settings folder and the data folder are links, and a downloaded track is a link to a
file elsewhere; a FIFO stands at the logs folder's name and another user's file at the
soundscapes folder's, both moved aside. The setting is read and saved where the link
leads, the day's log and the soundscapes are kept there, and the linked track plays. A
track file the user cannot read and a link to another user's file count as downloads, as
the folder lists them, and the deletion of the downloads removes them. The user's own
link at the soundscapes folder's name to a folder on a disk everyone may write stays as
it is, and a download answers why; to a folder the user shares with a group (mode 2775),
it is listed and downloaded into, its mode kept; another user's recording there, a file
of theirs named as a download and the user's own song are neither in the storage the
settings show nor deleted by "Delete downloads", which takes the download alone.

A third start finds a FIFO at the day's log file (its name for today and tomorrow, UTC)
and at the page's storage folder, and links at the names the program writes: another
user's at settings.json, and the user's own at the temporary files of the settings, the
presets and the marks. The window shows its page all the same (the FIFOs are moved aside,
not waited on, and the log and the storage made in their places), the saves go on, and
nothing the links lead to is read, written or chmodded. A fourth finds another user's
links in place of the settings folder and the data folder: neither is used. (Only root
can give a link to another user: without root, the cases that need one are left out.)

Three more starts put links where the program's reads and writes must judge them
alike: ~/.config as the user's own link in a home its user-private group may write (with
another user's closed folders at the settings', presets', marks', day's log, cached
soundscape manifest's, lock and socket names: each moved aside and logged as the leftover
it is, with why, the fetched manifest cached in its place; then one of
theirs again at settings.json with a folder of theirs that holds a file in the way at
settings.json.bad: the save answers that nothing moved, naming what is in the way),
the settings and data folders as the user's own links in a sticky folder everyone may
write (as /tmp is), and ~/.config as another user's link in such a folder. A save the
program answers as done is read back in the same run and after a restart (and after a
crash, with another user's file at the logs folder's name moved aside and access lists
on the home, 40 entries long and then one granting write set while the program runs, the
day's log written through the link holds the fatal record that the crash report's last
lines show); a link that is not to be followed serves neither road: the save answers an
error that the page shows, and nothing is made where the link leads.

Two more judge the folders themselves, as the links are judged. ~/.config as another
user's folder that everyone may write (no link), and the data folder's base in a folder
that everyone may write (not sticky) whose link to it has gone: every save answers an
error that names the folder, the page shows it, and nothing of the program's is made in
either. What the user shares is used: a home of the shared group `users` at 0775, a
~/.config whose access list lets another user write, a data folder's base whose group has
another member: the settings, the presets, the marks and the page's storage (the terms not
asked again) are kept over a restart, and the start warns once of each such folder, and of
a Downloads folder everyone may write, where crash reports then go. settings.json and
eq_presets.json as the user's own links to files among their dotfiles outside the home (as
file-linking dotfile managers make them; the second relative, climbing out of the home),
in a ~/.config opened to everyone, as ~/.cache is, in a home no other user may enter: each
save writes the file the link leads to and the link stays, read back after a restart, the
page's storage is kept, and the start neither refuses nor warns of a folder in the home;
with the dotfiles folder shared with a group (2775), the start warns of it, and another
user's file put where the settings' link leads is moved aside by the next save, which is
made through the link and read after the restart;
and user-dirs.dirs as another user's file naming a
folder of theirs: not read, so that a crash report goes to ~/Downloads; started again with a
file of the user's at the data folder's name, no log is open, and a crash's report ends
with an empty log section. Last, settings and
data under one base, the settings folder (which then holds the local files) opened to
everyone while the program runs: a crash's report still quotes the log, and the log holds
the record of the end. With root at hand, that start runs the program as a user who is not
root, in mounts of its own: ~/.cache, in a home no other user may enter, mounted from a
folder everyone may write, is refused at start, naming it; root's link at settings.json
and another user's folders that the user may not open at the logs', the page's storage's
and the artwork's names are moved aside, and the program goes on."""

import ctypes
import datetime
import grp
import hashlib
import json
import os
import pwd
import re
import shlex
import stat
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (click_element, expect, expect_stored_presets, log_text, open_window, parse_options,  # noqa: E402
                     private_env, program_pids, run_guarded, scaled, serve_storage, start_pulse, stop_https_server,
                     stop_pulse, wait_until, write)

# The soundscape manifest's place in the object storage.
MANIFEST_PATH = "tamri-soundscapes/soundscapes-manifest.json"
# Another account's uid, for links that are not the user's: only root can give them away.
OTHER_USER = 65534 if os.geteuid() == 0 else None
# A preset of the user's, as the page saves one.
PRESET = {"id": "e2e-evening", "name": "Evening", "gains": [2, 1.5, 1, 0, 0, 0, -1, -1.5, -2, -2],
          "createdAt": 1, "model": "QMX40"}


def sticky_folder(scratch):
    """A folder in `scratch` that everyone may write, sticky, as /tmp is."""
    shared = os.path.join(scratch, "tmp")
    os.makedirs(shared)
    os.chmod(shared, 0o1777)
    return shared


def private_group():
    """The user's own group when its one member is the user (a user-private group, as the
    account files say: no other account has it as its primary group, and it lists no
    member but the user), else None."""
    me = pwd.getpwuid(os.geteuid())
    group = grp.getgrgid(os.getegid())
    others = [p.pw_name for p in pwd.getpwall() if p.pw_gid == group.gr_gid and p.pw_uid != me.pw_uid]
    return group.gr_gid if not others and set(group.gr_mem) <= {me.pw_name} else None


def set_access_list(folder, users, mask):
    """Gives `folder` an access list with an entry for each user in `users` (uid: its
    permission bits) and the mask `mask`, the owner's, group's and others' entries as its
    mode has them. Written as the kernel keeps it (the extended attribute
    system.posix_acl_access: a version, then entries of tag, permissions and qualifier, in
    the order of their tags and qualifiers)."""
    mode = os.stat(folder).st_mode
    none = 0xFFFFFFFF

    def entry(tag, perm, qualifier=none):
        return struct.pack("<HHI", tag, perm, qualifier)
    data = (struct.pack("<I", 2) + entry(0x01, (mode >> 6) & 7)
            + b"".join(entry(0x02, perm, uid) for uid, perm in sorted(users.items()))
            + entry(0x04, (mode >> 3) & 7) + entry(0x10, mask) + entry(0x20, mode & 7))
    os.setxattr(folder, "system.posix_acl_access", data)


def let_write(folder, uids):
    """An access list on `folder` that lets each user in `uids` write it."""
    set_access_list(folder, {uid: 7 for uid in uids}, 7)


def let_read(folder, count):
    """An access list on `folder` with `count` entries for named users who may only read."""
    set_access_list(folder, {60100 + i: 5 for i in range(count)}, 5)


def shared_group():
    """A group, not `users` and not the user's own, that another account belongs to (as a
    listed member or by its primary group), or None."""
    me = pwd.getpwuid(os.geteuid())
    primaries = {}
    for account in pwd.getpwall():
        primaries.setdefault(account.pw_gid, set()).add(account.pw_name)
    for group in grp.getgrall():
        if group.gr_name == "users" or group.gr_gid == me.pw_gid:
            continue
        if (set(group.gr_mem) | primaries.get(group.gr_gid, set())) - {me.pw_name}:
            return group
    return None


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
        presets = plant(os.path.join(config, "eq_presets.json"), "link", to="/dev/zero")
        os.mkfifo(os.path.join(config, "soundscape-marks.json"))
        instance = os.path.join(env["XDG_RUNTIME_DIR"], "com.tamri.desktop")
        os.makedirs(instance, mode=0o700)
        today = datetime.datetime.now(datetime.timezone.utc).date()
        theirs = os.path.join(run.scratch, "theirs")
        leftovers = {os.path.join(data, "logs", "tamri-app.%s.log" % day.isoformat()): "link"
                     for day in (today, today + datetime.timedelta(days=1))}
        leftovers[os.path.join(instance, "instance.lock")] = "link"
        leftovers[os.path.join(data, "webview")] = "file"
        for at, how in leftovers.items():
            leftovers[at] = plant(at, how, theirs)
        # The program inherits the umask through the driver.
        old = os.umask(0)
        try:
            driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        finally:
            os.umask(old)
        run_cases(driver, run.results, config, data, os.path.join(env["XDG_CACHE_HOME"], "com.tamri.desktop"), presets)
        run_leftover_cases(driver, run.results, opts, env, leftovers, theirs)
        run_opened_case(driver, run.results, config)
        if OTHER_USER is not None:
            run_swapped_case(driver, run.results, config)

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
        # Left where the program's own folders go, inside the data folder the link leads to.
        os.mkfifo(os.path.join(places["disk"], "logs"))
        places["soundscapes kind"] = plant(os.path.join(places["disk"], "soundscapes"), "file")
        # A data disk mounted open to all.
        places["open disk"] = os.path.join(run.scratch, "open-disk")
        os.makedirs(os.path.join(places["open disk"], "sounds"))
        os.chmod(places["open disk"], 0o777)
        # A folder the user shares with their family's group, as its setgid bit keeps it.
        places["family"] = os.path.join(run.scratch, "family", "sounds")
        os.makedirs(places["family"])
        os.chmod(os.path.dirname(places["family"]), 0o755)
        family = shared_group() if OTHER_USER is not None else None
        if family is not None:
            os.chown(places["family"], -1, family.gr_gid)
        os.chmod(places["family"], 0o2775)
        with open(os.path.join(places["dotfiles"], "settings.json"), "w") as f:
            f.write('{"crashLogging": true}')
        os.symlink(places["dotfiles"], os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop"))
        os.symlink(places["disk"], os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop"))
        places["track"] = serve_tracks(serve_dir, opts.storage_origin, os.path.join(run.scratch, "disk"))
        # A Downloads folder that an administrator made immutable: no report can be made in it.
        env["HOME"] = os.path.join(run.scratch, "home")
        downloads = os.path.join(env["HOME"], "Downloads")
        os.makedirs(downloads)
        immutable = subprocess.run(["chattr", "+i", downloads], capture_output=True).returncode == 0
        if immutable:
            run.on_end(lambda: subprocess.run(["chattr", "-i", downloads], check=True))
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_linked_cases(driver, run.results, env, places)
        if not immutable:
            print("note: no immutable folder can be made here: the crash with one is left out")
            return
        logs = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "logs")
        run.results.check("an immutable Downloads folder is refused at start, and the start says where crash "
                          "reports go", lambda: expect_elsewhere_warning(
                              env, "Downloads folder %s: Operation not permitted" % downloads, logs))
        run_crash_case(driver, run.results, opts, env, env["XDG_DATA_HOME"], reports=logs)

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
        os.mkfifo(os.path.join(os.path.dirname(logs), "webview"))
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
        run_planted_cases(driver, run.results, config, fifos, targets, env)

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
        places["settings link"] = os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop", "settings.json")
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_others_cases(driver, run.results, places)

    def group_home(run):
        # ~/.config as the user's own link to the dotfiles, in a home of mode 0775 whose
        # group is the user's private group.
        env = private_env(run.scratch)
        home = os.path.join(run.scratch, "home")
        dotfiles = os.path.join(home, "dotfiles", "config")
        os.makedirs(dotfiles)
        os.symlink(dotfiles, os.path.join(home, ".config"))
        os.chown(home, os.geteuid(), private_group())
        os.chmod(home, 0o775)
        env["HOME"] = home
        env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
        # Another user's folders, closed to all but them, where the program's files go: what
        # the user may not open (and, as root, a folder) left at the names of the program's
        # files inside its own folders.
        theirs = []
        if OTHER_USER is not None:
            config = os.path.join(dotfiles, "com.tamri.desktop")
            logs = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "logs")
            soundscapes = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "soundscapes")
            instance = os.path.join(env["XDG_RUNTIME_DIR"], "com.tamri.desktop")
            for folder in (config, logs, soundscapes, instance):
                os.makedirs(folder, mode=0o700)
            today = datetime.datetime.now(datetime.timezone.utc).date()
            theirs = [os.path.join(config, n) for n in ("settings.json", "eq_presets.json", "soundscape-marks.json")]
            theirs += [os.path.join(logs, "tamri-app.%s.log" % today.isoformat()),
                       os.path.join(soundscapes, "manifest.json"),
                       os.path.join(instance, "instance.lock"), os.path.join(instance, "instance.sock")]
            # A manifest other than the shipped one, which the start's refresh caches.
            server, serve_dir = serve_storage(opts.server, run.scratch, env, opts.storage_origin)
            run.on_end(stop_https_server, server)
            write(os.path.join(serve_dir, MANIFEST_PATH), json.dumps({"version": 1, "tracks": []}).encode())
            for at in theirs:
                os.mkdir(at, 0o700)
                os.chown(at, OTHER_USER, OTHER_USER)
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        if theirs:
            run_closed_leftover_cases(driver, run.results, opts, env, theirs)
        run_saved_cases(driver, run.results, opts, os.path.join(dotfiles, "com.tamri.desktop"))
        run.results.check("a home of the user's private group is the user's own: no share is warned of",
                          lambda: expect(shared_warnings(env), {}, "the warnings"))

    def sticky(run):
        # The settings and data folders as the user's own links in a sticky folder that
        # everyone may write, as /tmp is; a crash report goes to the home's Downloads.
        env = private_env(run.scratch)
        shared = sticky_folder(run.scratch)
        mine = os.path.join(run.scratch, "mine")
        for name in ("config", "data"):
            os.makedirs(os.path.join(mine, name))
            os.symlink(os.path.join(mine, name), os.path.join(shared, name))
        env["HOME"] = os.path.join(run.scratch, "home")
        os.makedirs(os.path.join(env["HOME"], "Downloads"))
        env["XDG_CONFIG_HOME"] = os.path.join(shared, "config")
        env["XDG_DATA_HOME"] = os.path.join(shared, "data")
        # Another user's file where the logs folder goes: moved aside, the log made there.
        local = os.path.join(mine, "data", "com.tamri.desktop")
        os.makedirs(local, mode=0o700)
        logs_kind = plant(os.path.join(local, "logs"), "file")
        # Long access lists on the folders on the way to the crash report and the log:
        # read-only entries, and then, while the program runs, one that lets another write.
        for folder in (env["HOME"], mine):
            let_read(folder, 40)
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_saved_cases(driver, run.results, opts, os.path.join(mine, "config", "com.tamri.desktop"))
        said = "leftover moved aside path=%s " % os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "logs")
        run.results.check("what stood at the logs folder's name is moved aside, and said in the log",
                          lambda: expect((kind(os.path.join(local, "logs.bad")), said in log_text(os.path.join(mine, "data"))),
                                         (logs_kind, True), "the leftover and the log's warning"))

        def opened_meanwhile():
            for folder in (env["HOME"], mine):
                let_write(folder, [65534])
        run_crash_case(driver, run.results, opts, env, os.path.join(mine, "data"), before=opened_meanwhile)

    def others_above(run):
        # ~/.config as another user's link, to a folder of theirs, in a sticky folder that
        # everyone may write.
        env = private_env(run.scratch)
        shared = sticky_folder(run.scratch)
        theirs = os.path.join(run.scratch, "theirs")
        os.makedirs(theirs)
        os.chown(theirs, OTHER_USER, OTHER_USER)
        os.chmod(theirs, 0o777)
        link = os.path.join(shared, "config")
        os.symlink(theirs, link)
        os.lchown(link, OTHER_USER, OTHER_USER)
        env["XDG_CONFIG_HOME"] = link
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_others_above_cases(driver, run.results, theirs, os.path.join(link, "com.tamri.desktop", "settings.json"))

    def others_folders(run):
        # ~/.config as another user's folder that everyone may write, no link; the data
        # folder's base in a folder that everyone may write, not sticky, where the user's
        # link to it has gone (another user took it away).
        env = private_env(run.scratch)
        theirs = os.path.join(run.scratch, "theirs")
        shared = os.path.join(run.scratch, "shared")
        for folder in (theirs, shared):
            os.makedirs(folder)
            os.chmod(folder, 0o777)
        os.chown(theirs, OTHER_USER, OTHER_USER)
        env["XDG_CONFIG_HOME"] = theirs
        env["XDG_DATA_HOME"] = os.path.join(shared, "data")
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_others_folders_cases(driver, run.results, theirs, shared)

    def shared(run):
        # What the user shares is used, and said once: a home of the shared group `users`
        # at 0775, a ~/.config whose access list lets another user write, and a data
        # folder's base whose group has another member; a Downloads folder everyone may
        # write is refused, and the crash reports go to the log folder.
        env = private_env(run.scratch)
        home = os.path.join(run.scratch, "home")
        config = os.path.join(home, ".config")
        base = os.path.join(run.scratch, "shared-data")
        downloads = os.path.join(home, "Downloads")
        for folder in (home, config, base, downloads):
            os.makedirs(folder)
        group = shared_group()
        os.chown(home, os.geteuid(), grp.getgrnam("users").gr_gid)
        os.chmod(home, 0o775)
        os.chmod(config, 0o755)
        let_write(config, [65534])
        os.chown(base, os.geteuid(), group.gr_gid)
        os.chmod(base, 0o775)
        os.chmod(downloads, 0o777)
        env["HOME"], env["XDG_CONFIG_HOME"], env["XDG_DATA_HOME"] = home, config, base
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_shared_cases(driver, run.results, opts, env,
                         {home: "users", config: pwd.getpwuid(65534).pw_name, base: group.gr_name}, downloads)

    def dotfile_links(run):
        # settings.json and eq_presets.json as the user's own links to files among their
        # dotfiles outside the home (the second relative, climbing out of the home, to a
        # file not there yet), in a ~/.config opened to everyone, as ~/.cache is, in a home
        # no other user may enter; user-dirs.dirs as another user's file that names a
        # folder of theirs as the Downloads folder.
        env = private_env(run.scratch)
        env["HOME"] = os.path.join(run.scratch, "home")
        env["XDG_CONFIG_HOME"] = os.path.join(env["HOME"], ".config")
        env["XDG_CACHE_HOME"] = os.path.join(env["HOME"], ".cache")
        config = os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop")
        dotfiles = os.path.join(run.scratch, "dotfiles")
        os.makedirs(config, mode=0o700)
        os.makedirs(env["XDG_CACHE_HOME"])
        os.makedirs(dotfiles)
        os.chmod(dotfiles, 0o755)
        # With root at hand, the dotfiles folder is shared with a group that has another
        # member (2775), as a family's is.
        share = shared_group() if OTHER_USER is not None else None
        if share is not None:
            os.chown(dotfiles, -1, share.gr_gid)
            os.chmod(dotfiles, 0o2775)
        with open(os.path.join(dotfiles, "tamri-settings.json"), "w") as f:
            f.write('{"crashLogging": false}')
        os.symlink(os.path.join(dotfiles, "tamri-settings.json"), os.path.join(config, "settings.json"))
        os.symlink(os.path.join("..", "..", "..", "dotfiles", "tamri-presets.json"),
                   os.path.join(config, "eq_presets.json"))
        os.makedirs(os.path.join(env["HOME"], "Downloads"))
        for folder in (env["XDG_CONFIG_HOME"], env["XDG_CACHE_HOME"]):
            os.chmod(folder, 0o777)
        os.chmod(env["HOME"], 0o700)
        theirs = None
        if OTHER_USER is not None:
            theirs = os.path.join(run.scratch, "theirs")
            os.makedirs(theirs)
            os.chmod(theirs, 0o777)
            os.chown(theirs, OTHER_USER, OTHER_USER)
            user_dirs = os.path.join(env["XDG_CONFIG_HOME"], "user-dirs.dirs")
            with open(user_dirs, "w") as f:
                f.write('XDG_DOWNLOAD_DIR="%s"\n' % theirs)
            os.chown(user_dirs, OTHER_USER, OTHER_USER)
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        # The page's storage: the language and the terms, as the first start's steps keep them.
        driver.execute("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1');"
                       "return 1;")
        run_dotfile_cases(driver, run.results, opts, env, config, dotfiles, share.gr_name if share else None)
        run.results.check("in a home no other user may enter, the open ~/.config and ~/.cache are the user's",
                          lambda: expect_closed_home(driver, env))
        if theirs is not None:
            run.results.check("another user's user-dirs.dirs is refused, and the start says where crash reports go",
                              lambda: expect_elsewhere_warning(env, user_dirs, os.path.join(env["HOME"], "Downloads")))
        run_crash_case(driver, run.results, opts, env, env["XDG_DATA_HOME"])
        if theirs is not None:
            run.results.check("another user's user-dirs.dirs is not read: their folder gets no report",
                              lambda: expect(os.listdir(theirs), [], "the folder it names"))
        run_logless_crash_case(driver, run.results, opts, env)

    def one_base(run):
        # Settings and data under one base: the local files lie in a folder inside the
        # settings folder, which is opened to everyone while the program runs; a crash then
        # still quotes the log, and the log holds the record of the end. With root at hand,
        # the program runs as a user who is not root, in mounts of its own, and finds what
        # such a user meets (see unprivileged_start).
        env = private_env(run.scratch)
        env["XDG_DATA_HOME"] = env["XDG_CONFIG_HOME"]
        env["HOME"] = os.path.join(run.scratch, "home")
        os.makedirs(os.path.join(env["HOME"], "Downloads"))
        settings = os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop")
        app, met = (opts.app, None) if OTHER_USER is None else unprivileged_start(run, opts.app, env, settings)
        driver = open_window(run, env, opts.artifacts, app, page_timeout=60)
        if met is not None:
            run_unprivileged_cases(driver, run.results, env, met)
        run_crash_case(driver, run.results, opts, env, settings, before=lambda: os.chmod(settings, 0o777),
                       logs=os.path.join(settings, "local", "logs"))

    def start(body):
        """One start in a scratch folder that others may enter, as a home of mode 0755:
        what each body makes there is judged as what others can reach."""
        def opened(run):
            os.chmod(run.scratch, 0o755)
            body(run)
        return run_guarded(opened, "tamri-e2e-files-").exit_code()

    codes = [start(body) for body in (body, linked, planted, sticky, dotfile_links, one_base)]
    if private_group() is None:
        print("skipped: a home of the user's private group (the user's group has other members)")
    else:
        codes.append(start(group_home))
    if OTHER_USER is None:
        print("skipped: another user's links and folders, and shared folders (only root can give them away)")
    else:
        codes.append(start(others))
        codes.append(start(others_above))
        codes.append(start(others_folders))
        if shared_group() is None:
            print("skipped: shared folders (no group on file that another account belongs to)")
        else:
            codes.append(start(shared))
    return max(codes)


def plant(at, how, theirs=None, to=None):
    """Leaves at `at` what another user could leave in a folder open to them, as while an
    earlier version left the program's folders so: "link", their link (to `to`, or to a
    file of theirs in the folder `theirs`); "file", their file; "fifo", a FIFO. Only root
    can give things away: without root a FIFO stands in. Returns the kind left ("link",
    "file" or "fifo")."""
    if OTHER_USER is None:
        how = "fifo"
    if how == "fifo":
        os.mkfifo(at)
    elif how == "file":
        with open(at, "w") as f:
            f.write("theirs")
        os.lchown(at, OTHER_USER, OTHER_USER)
    else:
        if to is None:
            os.makedirs(theirs, exist_ok=True)
            to = os.path.join(theirs, os.path.basename(at))
            with open(to, "w") as f:
                f.write("theirs")
        os.symlink(to, at)
        os.lchown(at, OTHER_USER, OTHER_USER)
    return how


def unprivileged_start(run, app, env, settings):
    """Makes the one-base start's folders those of a user who is not root (nobody), and
    returns a program that starts `app` as that user, in mounts of its own, with what that
    user meets: ~/.cache, in a home no other user may enter, is the bind mount of a folder
    that everyone may write and reach by its own path (on the same file system); root's
    link at settings.json; another user's folders, closed to all but them, at the logs', the
    page's storage's and the artwork's names. Returns the program and {what: path}."""
    user, third = 65534, 65533
    home = env["HOME"]
    met = {"open cache": os.path.join(run.scratch, "open-cache"), "cache": os.path.join(home, ".cache"),
           "roots": os.path.join(run.scratch, "roots", "settings.json"),
           "settings": os.path.join(settings, "settings.json")}
    local = os.path.join(settings, "local")
    for name in ("logs", "webview", "artwork"):
        met[name] = os.path.join(local, "soundscapes", name) if name == "artwork" else os.path.join(local, name)
    for folder in (met["open cache"], met["cache"], os.path.dirname(met["roots"]), os.path.dirname(met["artwork"]),
                   met["logs"], met["webview"], met["artwork"]):
        os.makedirs(folder)
    with open(met["roots"], "w") as f:
        f.write('{"crashLogging": true}')
    os.chmod(os.path.dirname(met["roots"]), 0o755)
    os.chmod(met["roots"], 0o644)
    os.symlink(met["roots"], met["settings"])
    for name in ("logs", "webview", "artwork"):
        os.chown(met[name], third, third)
        os.chmod(met[name], 0o700)
    for folder in (env["XDG_RUNTIME_DIR"], env["XDG_CONFIG_HOME"], settings, local, os.path.dirname(met["artwork"]),
                   home, os.path.join(home, "Downloads"), met["cache"], met["open cache"]):
        os.chown(folder, user, user)
    os.chmod(home, 0o700)
    os.chmod(met["open cache"], 0o777)
    env["XDG_CACHE_HOME"] = met["cache"]
    program = os.path.join(run.scratch, "as-another-user")
    inside = "mount --bind %s %s && exec setpriv --reuid=%d --regid=%d --clear-groups -- %s \"$@\"" % (
        shlex.quote(met["open cache"]), shlex.quote(met["cache"]), user, user, shlex.quote(app))
    with open(program, "w") as f:
        f.write("#!/bin/sh\nexec unshare --mount --propagation private -- /bin/sh -c %s sh \"$@\"\n"
                % shlex.quote(inside))
    os.chmod(program, 0o755)
    return program, met


def owner_kind(path):
    """What is at `path` (a link itself, not where it leads) and whose it is."""
    st = os.lstat(path)
    return ("folder" if stat.S_ISDIR(st.st_mode) else kind(path)), st.st_uid


def run_unprivileged_cases(driver, results, env, met):
    """The program runs as a user who is not root (see unprivileged_start). What it met in
    its own folders is moved aside, and it goes on: the log written, the settings saved;
    the cache, mounted from a folder everyone may write, is refused at start, naming it, and
    nothing of the program's is made there."""
    logs = met["logs"]

    def leftovers():
        wait_until(lambda: "tamri app started" in log_text(None, logs), "the start line in the day's log")
        wait_until(lambda: os.path.lexists(met["artwork"] + ".bad"), "the artwork's leftover moved aside")
        expect([owner_kind(met[n] + ".bad") for n in ("logs", "webview", "artwork")], [("folder", 65533)] * 3,
               "another user's folders, moved aside")
        expect([owner_kind(met[n]) for n in ("logs", "webview", "artwork")], [("folder", 65534)] * 3,
               "the folders made in their places")
        said = "leftover moved aside path=%s moved_to=%s.bad " % (logs, logs)
        expect(said in log_text(None, logs), True, "the log's words of its folder moved aside")
    results.check("as a user who is not root: another user's closed folders at the logs, the page's storage and the "
                  "artwork are moved aside", leftovers)

    def roots_link():
        expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch: root's link not read")
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set the switch")
        expect((owner_kind(met["settings"] + ".bad"), owner_kind(met["settings"])), (("link", 0), ("file", 65534)),
               "root's link moved aside, the settings saved in its place")
        with open(met["settings"]) as f:
            expect(json.load(f), {"crashLogging": True}, "the settings saved")
        with open(met["roots"]) as f:
            expect(f.read(), '{"crashLogging": true}', "what root's link leads to, untouched")
    results.check("as a user who is not root: root's link at settings.json is a leftover, moved aside by the save",
                  roots_link)

    def mounted_cache():
        text = log_text(None, logs)
        refusal = "folder %s may be written by other users" % met["cache"]
        refused = [line for line in text.splitlines() if " folder refused path=%s/com.tamri.desktop " % met["cache"]
                   in line]
        expect((len(refused), refusal in "".join(refused)), (1, True), "the start's refusal of the cache: %s" % refused)
        expect("page storage kept for this run only" in text, True, "the log says the page's storage lasts one run")
        expect("com.tamri.desktop" in os.listdir(met["open cache"]), False, "the program's folder in the mounted folder")
    results.check("~/.cache mounted from a folder everyone may write, in a home no other user may enter: refused",
                  mounted_cache)


def restart(driver, opts):
    """Ends the program and starts it again in the same folders."""
    driver.stop()
    driver.start(opts.app, ["--automation"])
    if not driver.wait_for("return document.readyState === 'complete' && !!window.__TAMRI__", timeout=60):
        raise RuntimeError("the page did not load again")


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


def run_cases(driver, results, config, data, cache, presets):
    """`presets`: the kind of what stood at the preset list's name ("link" or "fifo")."""
    settings = os.path.join(config, "settings.json")

    seeded = {}

    def answers():
        expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch")
        expect(driver.invoke("eq_presets_get"), ("ok", []), "the presets")
        # As on a first start, the marks are seeded with the catalogue's tracks.
        status, marks = driver.invoke("soundscape_marks")
        expect((status, len(marks["seen"]) > 0, marks["announced"] == marks["seen"]), ("ok", True, True), "the marks")
        seeded.update(marks)
    results.check("the program starts and answers as if its files were missing", answers)

    def saves():
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set the switch")
        expect(driver.invoke("crash_logging_get"), ("ok", True), "the switch")
        expect(driver.invoke("eq_presets_set", {"presets": []}), ("ok", None), "save the presets")
        expect(driver.invoke("soundscape_mark", {"kind": "seen", "ids": ["a_b"]}), ("ok", None), "mark")
        expect(driver.invoke("soundscape_marks"),
               ("ok", {"seen": seeded.get("seen", []) + ["a_b"], "announced": seeded.get("announced")}), "the marks")
        expect([kind(os.path.join(config, n)) for n in ("settings.json", "eq_presets.json", "soundscape-marks.json")],
               ["file", "file", "file"], "the saved files")
        expect([kind(os.path.join(config, n))
                for n in ("settings.json.bad", "eq_presets.json.bad", "soundscape-marks.json.bad")],
               ["fifo", presets, "fifo"], "what stood in their places, kept aside")
    results.check("saves replace them, keeping what stood there aside unread", saves)

    def hand_edited_marks():
        marks = os.path.join(config, "soundscape-marks.json")
        text = '{\n  "announced": ["old_a"],\n  "seen": ["old_s"],\n}'
        with open(marks, "w") as f:
            f.write(text)
        expect(driver.invoke("soundscape_marks"), ("ok", {"announced": [], "seen": []}), "the marks")
        expect(driver.invoke("soundscape_mark", {"kind": "seen", "ids": ["c_d"]}), ("ok", None), "mark")
        with open(marks + ".bad") as f:
            expect(f.read(), text, "the hand-edited marks, kept aside")
        expect(driver.invoke("soundscape_marks"), ("ok", {"announced": [], "seen": ["c_d"]}), "the marks")
    results.check("a marks file with a trailing comma is kept aside before a mark replaces it", hand_edited_marks)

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
        files += [os.path.join(logs, n) for n in sorted(os.listdir(logs))
                  if n.endswith(".log") and kind(os.path.join(logs, n)) == "file"]
        expect(len(files) > 3, True, "a log file written")
        expect({os.path.basename(f): mode(f) for f in files}, {os.path.basename(f): "0o600" for f in files}, "the files")
    results.check("the program's folders and files are the user's alone", private)

    def caches():
        expect(sorted(os.listdir(cache)), ["webview"], "the cache folder")
        expect([mode(f) for f in (cache, os.path.join(cache, "webview"))], ["0o700"] * 2, "the cache folders")
        expect(sorted(os.listdir(os.path.join(data, "webview"))).count("cache"), 0, "caches among the page's data")
    results.check("the web view keeps its caches in the cache folder, apart from the page's data", caches)


def run_leftover_cases(driver, results, opts, env, leftovers, theirs):
    """`leftovers`: what was left at the day's log names (today's and tomorrow's), at the
    lock and at the page's storage folder, each with its kind (plant); the links lead to
    files in `theirs`."""
    days = [p for p in leftovers if p.endswith(".log")]
    lock = next(p for p in leftovers if p.endswith("instance.lock"))
    webview = next(p for p in leftovers if p.endswith("webview"))

    def moved_aside():
        [day] = wait_until(lambda: [p for p in days if kind(p) == "file"], "the day's log file in the leftover's place")
        wait_until(lambda: "tamri app started" in open(day, encoding="utf-8").read(), "the start line in the day's log")
        expect([kind(day + ".bad"), kind(lock), kind(lock + ".bad"), kind(webview + ".bad")],
               [leftovers[day], "file", leftovers[lock], leftovers[webview]],
               "the day's log file, the lock, and what stood at their names and the storage's, kept aside")
        expect((stat.S_ISDIR(os.lstat(webview).st_mode), mode(webview)), (True, "0o700"),
               "the page's storage folder, made in the leftover's place")
        with open(day, encoding="utf-8") as f:
            text = f.read()
        for line in ("single instance unavailable", "page storage kept for this run only"):
            expect(line in text, False, "the log says " + line)
        expect(sorted(os.path.basename(at) for at, _ in leftover_warnings(env)),
               sorted([os.path.basename(day), "instance.lock", "webview", "settings.json", "eq_presets.json",
                       "soundscape-marks.json"]),
               "the log's warnings of the day's leftover, the lock's, the storage's and the stores' (at their saves)")
        second = subprocess.run([opts.app], env=env, timeout=scaled(30), capture_output=True)
        expect(second.returncode, 0, "second start's exit code")
        expect(driver.invoke("crash_logging_get")[0], "ok", "the first instance still answers")
        if os.path.isdir(theirs):
            expect({open(os.path.join(theirs, n)).read() for n in os.listdir(theirs)}, {"theirs"},
                   "what the links lead to")
    results.check("what another user left at the day's log name, the lock and the page's folder is moved aside",
                  moved_aside)


def run_closed_leftover_cases(driver, results, opts, env, theirs):
    """`theirs`: another user's folders, closed to all but them, at the names of the
    settings, the presets, the marks, the day's log, the cached soundscape manifest and the
    single instance's lock and socket. Each is moved aside: the log is written, a second
    start hands over to the first, every save is made and the fetched manifest cached."""
    def moved_aside():
        day = next(p for p in theirs if p.endswith(".log"))
        wait_until(lambda: kind(day) == "file" and "tamri app started" in open(day, encoding="utf-8").read(),
                   "the day's log in the leftover's place")
        manifest = next(p for p in theirs if p.endswith("manifest.json"))
        wait_until(lambda: os.path.lexists(manifest) and kind(manifest) == "file",
                   "the fetched manifest cached in the leftover's place")
        expect(os.path.lexists(os.path.join(os.path.dirname(manifest), "manifest.tmp")), False,
               "the manifest's temporary file left behind")
        # The marks are seeded at the start in the leftover's place.
        expect(len(driver.invoke("soundscape_marks")[1]["seen"]) > 0, True, "the marks, seeded")
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set the switch")
        expect(driver.invoke("eq_presets_set", {"presets": [PRESET]}), ("ok", None), "save the presets")
        second = subprocess.run([opts.app], env=env, timeout=scaled(30), capture_output=True)
        expect(second.returncode, 0, "second start's exit code")
        expect(driver.invoke("crash_logging_get"), ("ok", True), "the first instance still answers")
        expect([os.path.isdir(p + ".bad") and not os.path.islink(p + ".bad") for p in theirs], [True] * len(theirs),
               "their folders, kept aside")
        expect([os.stat(p + ".bad").st_uid for p in theirs], [OTHER_USER] * len(theirs), "as they were")
        expect([kind(p) for p in theirs if not p.endswith("instance.sock")], ["file"] * (len(theirs) - 1),
               "the program's files in their places")
        # Each as the leftover it is, with why it was refused, never as a file of the user's
        # that does not read. The stores name their files as the settings folder's path
        # gives it (~/.config).
        said = leftover_warnings(env)
        expect(sorted(os.path.basename(at) for at, _ in said), sorted(os.path.basename(at) for at in theirs),
               "the names the log's warnings of leftovers name: %s" % said)
        expect({why for _, why in said}, {"owned by another user"}, "why they were refused")
        text = log_text(env["XDG_DATA_HOME"])
        expect([w for w in ("settings file unreadable", "eq presets malformed", "soundscape marks file unreadable")
                if w in text], [], "the stores' warnings of files of the user's that do not read")
    results.check("another user's folders at the program's files' names are moved aside, and every file made",
                  moved_aside)

    def in_the_way():
        # Another user's folder again at settings.json, and one that holds a file of theirs
        # at settings.json.bad: the save answers that nothing moved, naming what is in the
        # way, and the log says nothing of a move.
        at = next(p for p in theirs if p.endswith("settings.json"))
        os.rename(at, at + ".mine")
        os.mkdir(at, 0o700)
        os.chown(at, OTHER_USER, OTHER_USER)
        kept = os.path.join(at + ".bad", "kept")
        with open(kept, "w") as f:
            f.write("theirs")
        os.chown(kept, OTHER_USER, OTHER_USER)
        try:
            before = leftover_warnings(env)
            named = os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop", "settings.json")
            expect(driver.invoke("crash_logging_set", {"enabled": False}),
                   ("err", {"code": "settings_save_failed",
                            "detail": "%s: owned by another user, and not moved aside: %s.bad is in the way (another "
                                      "user's folder): Directory not empty" % (named, named)}),
                   "set the switch")
            expect(driver.invoke("crash_logging_get"), ("ok", True), "the switch")
            expect((os.stat(at).st_uid, os.listdir(at + ".bad")), (OTHER_USER, ["kept"]), "what stood in the way")
            expect(leftover_warnings(env), before, "the log's warnings of leftovers")
        finally:
            os.rmdir(at)
            os.remove(kept)
            os.rename(at + ".mine", at)
    results.check("a leftover that something of another user's is in the way of stays; the save says so and "
                  "names it", in_the_way)


def leftover_warnings(env):
    """The log's warnings of leftovers moved aside, each (where it stood, why it was
    refused), those whose `moved_to` is not where it stood + ".bad" left out."""
    found = []
    for line in log_text(env["XDG_DATA_HOME"]).splitlines():
        said = re.search(r' WARN \S+: leftover moved aside path=(\S+) moved_to=(\S+) error="([^"]*)"$', line)
        if said and said.group(2) == said.group(1) + ".bad":
            found.append((said.group(1), said.group(3)))
    return found


def run_opened_case(driver, results, config):
    """The settings folder opened to everyone (chmod 0777) while the program runs: every
    road that opens it narrows it again, so no read comes back empty before a save."""
    def kept():
        presets = [PRESET, dict(PRESET, id="e2e-morning", name="Morning")]
        expect(driver.invoke("eq_presets_set", {"presets": presets}), ("ok", None), "save two presets")
        ids = ["e2e_mark_%02d" % i for i in range(12)]
        expect(driver.invoke("soundscape_mark", {"kind": "seen", "ids": ids}), ("ok", None), "mark twelve")
        marks = driver.invoke("soundscape_marks")
        os.chmod(config, 0o777)
        expect(driver.invoke("soundscape_marks"), marks, "the marks, read from the opened folder")
        os.chmod(config, 0o777)
        expect(driver.invoke("soundscape_mark", {"kind": "seen", "ids": ["x"]}), ("ok", None), "mark one more")
        expect(driver.invoke("soundscape_marks")[1]["seen"], marks[1]["seen"] + ["x"], "every mark kept")
        os.chmod(config, 0o777)
        expect_stored_presets(driver, [(p["id"], p["name"]) for p in presets], ("id", "name"))
        expect(mode(config), "0o700", "the settings folder, narrowed again")
    results.check("the settings folder opened to everyone while the program runs: every mark and preset kept", kept)


def run_swapped_case(driver, results, config):
    """Another user who may write the folder above the settings folder swaps it, again and
    again, with a link of theirs while the user marks tracks (each swap one rename, so both
    names are always there): a mark answers why, or lands among the marks before it. Every
    mark answered as done is read back once the folder is in its place again."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_cwd, exchange = -100, 2  # AT_FDCWD, RENAME_EXCHANGE

    def swap(a, b):
        return libc.renameat2(at_cwd, a.encode(), at_cwd, b.encode(), exchange) == 0

    def kept():
        before = driver.invoke("soundscape_marks")[1]["seen"]
        theirs = os.path.join(os.path.dirname(config), "theirs")
        link = config + ".theirs"
        os.makedirs(theirs)
        os.chown(theirs, OTHER_USER, OTHER_USER)
        os.symlink(theirs, link)
        os.lchown(link, OTHER_USER, OTHER_USER)
        done = threading.Event()
        swaps = []

        def swapper():
            while not done.is_set():
                if swap(config, link):
                    swaps.append(1)
        thread = threading.Thread(target=swapper, daemon=True)
        thread.start()
        # At least 40 marks, and on until some are answered as done (a run that refused every
        # one would prove nothing of those), within a bound.
        answered, refused = [], []
        try:
            for i in range(400):
                if i >= 40 and answered:
                    break
                mark = "swapped_%03d" % i
                reply = driver.invoke("soundscape_mark", {"kind": "seen", "ids": [mark]})
                (answered if reply == ("ok", None) else refused).append((mark, reply))
        finally:
            done.set()
            thread.join()
            if os.path.islink(config):
                swap(config, link)
        expect(len(swaps) > 0, True, "the folder swapped")
        expect(len(answered) > 0, True, "marks answered as done (of %d)" % (len(answered) + len(refused)))
        expect([r for _, r in refused if r[0] != "err" or r[1]["code"] != "soundscape_marks_failed"], [],
               "what the refused marks answered")
        expect(driver.invoke("soundscape_marks")[1]["seen"], before + [m for m, _ in answered],
               "every mark answered as done, read back (%d of %d)" % (len(answered), len(answered) + len(refused)))
        expect(os.listdir(theirs), [], "their folder")
    results.check("the settings folder swapped with another user's link while marks are made: every mark answered "
                  "as done is kept", kept)


def run_linked_cases(driver, results, env, places):
    dotfiles, disk = places["dotfiles"], places["disk"]
    data_home = env["XDG_DATA_HOME"]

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
        # What stood at the two folders' names went aside, each said in the log.
        expect([kind(os.path.join(disk, n + ".bad")) for n in ("logs", "soundscapes")],
               ["fifo", places["soundscapes kind"]], "the leftovers at the logs and soundscapes folders' names")
        for name in ("logs", "soundscapes"):
            expect("leftover moved aside path=%s " % os.path.join(data_home, "com.tamri.desktop", name)
                   in log_text(data_home), True, "the log's warning of the leftover at " + name)
    results.check("a linked data folder: the day's log and the soundscapes are kept where the link leads, what "
                  "stood at their folders' names moved aside", data)

    def track():
        with open(places["track"], "rb") as f:
            name = "-%s.m4a" % hashlib.sha256(f.read()).hexdigest()[:16]
        soundscapes = os.path.join(disk, "soundscapes")
        os.symlink(places["track"], os.path.join(soundscapes, "e2e_own" + name))
        if OTHER_USER is not None:
            other = os.path.join(soundscapes, "e2e_other" + name)
            os.symlink(places["track"], other)
            os.lchown(other, OTHER_USER, OTHER_USER)
            # Not downloaded, as the player would not read it: a download replaces the link.
            expect(driver.invoke("soundscape_play", {"id": "e2e_other"}),
                   ("err", {"code": "soundscape_not_downloaded", "detail": "e2e_other"}),
                   "another user's link at a track's name")
        downloaded = {t["id"]: t["downloaded"] for t in driver.invoke("soundscape_list")[1]}
        expect(downloaded["e2e_own"], True, "the linked track counts as downloaded")
        if OTHER_USER is not None:
            expect(downloaded["e2e_other"], False, "another user's link at a track counts as no download")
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

    def listed_audio():
        # Downloaded audio is what the folder lists: a file the user cannot read and a link
        # to another user's file count with the sizes the listing gives (a link's own), and
        # the deletion removes each name, never what a link leads to.
        soundscapes = os.path.join(disk, "soundscapes")
        locked = os.path.join(soundscapes, "e2e_locked-0123456789abcdef.m4a")
        with open(locked, "wb") as f:
            f.write(b"x" * 1000)
        os.chmod(locked, 0)
        theirs = os.path.join(os.path.dirname(places["track"]), "theirs.m4a")
        with open(theirs, "wb") as f:
            f.write(b"y" * 5000)
        os.chmod(theirs, 0o644)
        if OTHER_USER is not None:
            os.chown(theirs, OTHER_USER, OTHER_USER)
        os.symlink(theirs, os.path.join(soundscapes, "e2e_theirs-0123456789abcdef.m4a"))
        audio = [n for n in os.listdir(soundscapes)
                 if n.endswith(".m4a") and not stat.S_ISDIR(os.lstat(os.path.join(soundscapes, n)).st_mode)]
        expect(len(audio) >= 3, True, "audio entries in the folder")
        total = sum(os.lstat(os.path.join(soundscapes, n)).st_size for n in audio)
        expect(driver.invoke("soundscape_storage"), ("ok", total), "soundscape_storage")
        expect(driver.invoke("soundscape_delete_downloads"), ("ok", None), "soundscape_delete_downloads")
        expect([n for n in os.listdir(soundscapes) if n.endswith(".m4a")], [], "the audio entries left")
        expect([os.path.isfile(p) for p in (theirs, places["track"])], [True, True], "what the links led to")
        expect(driver.invoke("soundscape_storage"), ("ok", 0), "soundscape_storage after the deletion")
    results.check("downloaded audio is what the folder lists: counted and deleted by name", listed_audio)

    def own_link_refused():
        # The user's own link at the soundscapes folder's name, to a folder on a disk
        # everyone may write: it stays, and a download answers why, naming that disk.
        soundscapes = os.path.join(disk, "soundscapes")
        sounds = os.path.join(places["open disk"], "sounds")
        os.rename(soundscapes, soundscapes + ".kept")
        os.symlink(sounds, soundscapes)
        refusal = "folder %s may be written by other users" % places["open disk"]
        expect(driver.invoke("soundscape_download", {"id": "e2e_own"}), ("ok", None), "soundscape_download")
        wait_until(lambda: any("soundscape download failed" in line and refusal in line
                               for line in log_text(data_home).splitlines()), "the download's failure, naming the disk")
        expect((os.readlink(soundscapes), os.listdir(sounds)), (sounds, []), "the link and the folder it leads to")
        expect(len([line for line in log_text(data_home).splitlines()
                    if "leftover moved aside" in line and "/soundscapes moved_to=" in line]), 1,
               "the start's leftover the only one moved aside at the soundscapes folder's name")
    results.check("the user's own link at the soundscapes folder's name to an open disk stays; a download "
                  "answers why", own_link_refused)

    def shared_kept():
        # The user's own link there to a folder they share with their family's group: the
        # listing and a download use it, and its mode stays as the user set it.
        soundscapes = os.path.join(disk, "soundscapes")
        family = places["family"]
        os.remove(soundscapes)
        os.symlink(family, soundscapes)
        expect(driver.invoke("soundscape_list")[0], "ok", "soundscape_list")
        expect(mode(family), "0o2775", "the shared folder after the listing")
        expect(driver.invoke("soundscape_download", {"id": "e2e_own"}), ("ok", None), "soundscape_download")
        wait_until(lambda: any(n.startswith("e2e_own-") and n.endswith(".m4a") for n in os.listdir(family)),
                   "the download in the shared folder")
        expect((mode(family), os.readlink(soundscapes)), ("0o2775", family), "the shared folder and the link")
    results.check("the user's own link at the soundscapes folder's name to a folder shared with a group: used as "
                  "the user set it", shared_kept)

    def shared_downloads_alone():
        # In that shared folder another user keeps a recording and a file of theirs named
        # as a download, and the user a song: the storage the settings show and "Delete
        # downloads" take only what the program downloaded there.
        family = places["family"]
        [downloaded] = [n for n in os.listdir(family) if n.startswith("e2e_own-") and n.endswith(".m4a")]
        size = os.path.getsize(os.path.join(family, downloaded))
        expect(10_000 <= size < 1_000_000, True, "the download's size, shown in kB: %d" % size)
        kept = {"my-song.m4a": (b"s" * 2_000_000, None)}
        if OTHER_USER is not None:
            kept["holiday-recording.m4a"] = (b"h" * 3_000_000, OTHER_USER)
            kept["e2e_other-0123456789abcdef.m4a"] = (b"o" * 4_000_000, OTHER_USER)
        for name, (data, owner) in kept.items():
            with open(os.path.join(family, name), "wb") as f:
                f.write(data)
            if owner is not None:
                os.chown(os.path.join(family, name), owner, owner)
        expect(driver.invoke("soundscape_storage"), ("ok", size), "soundscape_storage")
        shown = "%d kB on this computer" % int(size / 1000 + 0.5)
        driver.reload("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1')")
        # A notice of new soundscapes may open over the page: the buttons are pressed as a
        # script presses them, once each is there.
        def press(css, what):
            driver.wait_true("const b = document.querySelector(%r); if (!b || b.disabled) return null; b.click(); "
                             "return true;" % css, what)
        press("[data-testid=gear]", "the settings opened")
        driver.wait_true("return document.getElementById('settings-downloads-size')?.textContent === %r" % shown,
                         "the settings showing %s" % shown)
        press("[data-testid=settings-downloads-delete]", "Delete downloads pressed")
        press("[role=dialog] .btn.danger", "the question answered with Delete downloads")
        driver.wait_true("return document.getElementById('settings-downloads-size')?.textContent === "
                         "'Nothing downloaded'", "the settings showing nothing downloaded")
        expect(sorted(n for n in os.listdir(family) if n.endswith(".m4a")), sorted(kept),
               "the audio left in the shared folder")
        for name, (data, owner) in kept.items():
            with open(os.path.join(family, name), "rb") as f:
                expect(f.read() == data, True, "the content of " + name)
        expect(driver.invoke("soundscape_storage"), ("ok", 0), "soundscape_storage after the deletion")
        expect((mode(family), os.readlink(os.path.join(disk, "soundscapes"))), ("0o2775", family),
               "the shared folder and the link")
    results.check("in the shared folder the storage the settings show and the deletion take the download alone, "
                  "never another user's files or the user's song", shared_downloads_alone)


def run_planted_cases(driver, results, config, fifos, targets, env):
    def untouched():
        for name, target in targets.items():
            with open(target) as f:
                expect(f.read(), '{"crashLogging": true}', "what the link at %s leads to" % name)
            expect(mode(target), "0o644", "the mode of what the link at %s leads to" % name)

    def answers():
        # The page is there (the start did not wait on the FIFO), and the link at
        # settings.json was not read through.
        expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch")
        [day] = [fifo for fifo in fifos if kind(fifo) == "file"]
        expect([kind(day + ".bad")] + [kind(fifo) for fifo in fifos if fifo != day], ["fifo", "fifo"],
               "the FIFO at the day's log name kept aside, the next day's where it was")
        untouched()
    results.check("the page shows with a FIFO at the day's log file, moved aside; links are not read", answers)

    def storage():
        webview = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "webview")
        wait_until(lambda: "tamri app started" in log_text(env["XDG_DATA_HOME"]), "the start line")
        expect((kind(webview + ".bad"), os.path.isdir(webview)), ("fifo", True), "the storage folder and the FIFO aside")
        expect("page storage kept for this run only" in log_text(env["XDG_DATA_HOME"]), False,
               "the log says the page's storage lasts one run")
    results.check("a FIFO at the page's storage folder is moved aside, and the storage kept", storage)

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
               ("err", {"code": "settings_save_failed", "detail": places["settings link"] + ": is a symbolic link"}),
               "set the switch, naming the path it could not use")
        untouched()
    results.check("another user's links at the settings and data folders are not used", refused)


def run_saved_cases(driver, results, opts, folder):
    """The saves of a run whose settings folder is reached through the user's own link
    (`folder`, where the link leads): each is read back in the same run and after a restart."""
    state = {}

    def saves():
        marks = driver.invoke("soundscape_marks")
        expect(marks[0], "ok", "soundscape_marks")
        expect(len(marks[1]["seen"]) > 0, True, "the first start's marks, seeded and read back")
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set the switch")
        expect(driver.invoke("crash_logging_get"), ("ok", True), "the switch")
        expect(driver.invoke("eq_presets_set", {"presets": [PRESET]}), ("ok", None), "save the presets")
        expect_stored_presets(driver, [(PRESET["id"], PRESET["name"])], ("id", "name"))
        expect(driver.invoke("soundscape_mark", {"kind": "seen", "ids": ["a_b"]}), ("ok", None), "mark")
        marked = driver.invoke("soundscape_marks")
        expect(marked[1]["seen"], marks[1]["seen"] + ["a_b"], "the marks: the seeded ones and the new one")
        state["marks"] = marked
        expect(sorted(n for n in os.listdir(folder) if n.endswith(".json")),
               ["eq_presets.json", "settings.json", "soundscape-marks.json"], "the files where the link leads")
    results.check("saves through the user's own link are read back in the same run", saves)

    def after_restart():
        restart(driver, opts)
        expect(driver.invoke("crash_logging_get"), ("ok", True), "the switch")
        expect_stored_presets(driver, [(PRESET["id"], PRESET["name"])], ("id", "name"))
        expect(driver.invoke("soundscape_marks"), state.get("marks"), "the marks")
    results.check("saves through the user's own link are read back after a restart", after_restart)


def run_crash_case(driver, results, opts, env, data, before=None, reports=None, logs=None):
    """Last of its run: a crash (after `before`, when given). The day's log is kept where
    the data folder's link leads (`data`), or in the folder `logs`; its fatal record is
    written there, and the report (in `reports`, else in ~/Downloads) quotes the log's last
    lines."""
    def crash():
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "crash logging on")
        wait_until(lambda: "tamri app started" in log_text(data, logs), "the start line in the linked day's log")
        if before:
            before()
        pids = program_pids(opts.app, driver.process.pid)
        expect(len(pids), 1, "the program's process")
        os.kill(pids[0], 11)
        downloads = reports or os.path.join(env["HOME"], "Downloads")
        wait_until(lambda: any(n.startswith("tamri_app_crash_") for n in os.listdir(downloads)), "a crash report")
        wait_until(lambda: not os.path.exists(f"/proc/{pids[0]}/exe"), "the program's end")
        [name] = [n for n in os.listdir(downloads) if n.startswith("tamri_app_crash_")]
        with open(os.path.join(downloads, name), encoding="utf-8") as f:
            report = f.read()
        if reports:
            expect(os.listdir(os.path.join(env["HOME"], "Downloads")), [], "the Downloads folder")
        tail = report.split("--- LAST 400 LOG LINES ---\n", 1)[-1]
        expect("tamri app started" in tail, True, "the log's lines in the report")
        ended = "the program ends on a fatal signal"
        expect(ended in log_text(data, logs), True, "the fatal record in the day's log where the link leads")
    results.check("after a crash the log through the link holds the fatal record, the report its lines", crash)


def run_logless_crash_case(driver, results, opts, env):
    """After the run's crash, a start with a file of the user's at the data folder's name
    (the program's own top folder: never moved aside), so that no log is open: a crash then
    writes its report to ~/Downloads with an empty log section."""
    def crash():
        data = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop")
        downloads = os.path.join(env["HOME"], "Downloads")
        for name in os.listdir(downloads):
            if name.startswith("tamri_app_crash_"):
                os.remove(os.path.join(downloads, name))
        os.rename(data, data + ".kept")
        with open(data, "w") as f:
            f.write("the user's")
        try:
            restart(driver, opts)
            expect(driver.invoke("crash_logging_get"), ("ok", True), "crash logging, on since the start before")
            pids = program_pids(opts.app, driver.process.pid)
            expect(len(pids), 1, "the program's process")
            os.kill(pids[0], 11)
            wait_until(lambda: any(n.startswith("tamri_app_crash_") for n in os.listdir(downloads)), "a crash report")
            wait_until(lambda: not os.path.exists(f"/proc/{pids[0]}/exe"), "the program's end")
        finally:
            os.remove(data)
            os.rename(data + ".kept", data)
        [name] = [n for n in os.listdir(downloads) if n.startswith("tamri_app_crash_")]
        with open(os.path.join(downloads, name), encoding="utf-8") as f:
            report = f.read()
        expect(report.endswith("\n\n--- LAST 400 LOG LINES ---\n\n"), True,
               "the report's end, an empty log section: %r" % report[-200:])
    results.check("a crash with no log open: the report's log section is empty", crash)


def run_others_above_cases(driver, results, theirs, settings):
    """~/.config is another user's link: no save is answered as done (the settings' answer
    naming `settings`, the path it could not use), the page shows the refused one, and
    nothing is made in their folder."""
    def refused():
        expect(driver.invoke("crash_logging_set", {"enabled": True}),
               ("err", {"code": "settings_save_failed", "detail": settings + ": is a symbolic link"}),
               "set the switch")
        expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch")
        expect(driver.invoke("eq_presets_set", {"presets": [PRESET]})[0], "err", "save the presets")
        expect(driver.invoke("eq_presets_get"), ("ok", []), "the presets")
        expect(driver.invoke("soundscape_mark", {"kind": "seen", "ids": ["a_b"]})[0], "err", "mark")
        expect(os.listdir(theirs), [], "the other user's folder")
    results.check("another user's link above the settings folder: every save answers an error", refused)

    results.check("the page shows the refused save", lambda: expect_save_error_shown(driver, theirs))


def expect_save_error_shown(driver, untouched):
    """The page shows a refused save as it shows every failed one: the crash-logging switch,
    turned on, says that the setting could not be saved and shows off again; the folder
    `untouched` stays empty."""
    driver.reload("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1')")
    click_element(driver, "[data-testid=gear]")
    click_element(driver, "[data-testid=crash-switch]")
    toast = driver.wait_true("""
        const t = [...document.querySelectorAll('[data-testid=toast]')].find((e) => e.dataset.kind === 'error');
        return t ? t.textContent : null;""", "the error toast")
    expect("The setting couldn't be saved." in toast, True, "the toast's text: " + toast)
    expect(driver.execute("return document.querySelector('[data-testid=crash-switch]').getAttribute('aria-checked')"),
           "false", "the switch shown off again")
    expect(os.listdir(untouched), [], "the folder the save was refused in")


def expect_refused_saves(driver, refusal):
    """Every save answers an error whose detail is `refusal`, and nothing reads as saved."""
    expect(driver.invoke("crash_logging_set", {"enabled": True}),
           ("err", {"code": "settings_save_failed", "detail": refusal}), "set the switch")
    expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch")
    presets = driver.invoke("eq_presets_set", {"presets": [PRESET]})
    expect((presets[0], presets[1].get("detail")), ("err", refusal), "save the presets")
    expect(driver.invoke("eq_presets_get"), ("ok", []), "the presets")
    marked = driver.invoke("soundscape_mark", {"kind": "seen", "ids": ["a_b"]})
    expect((marked[0], refusal in marked[1].get("detail", "")), ("err", True), "mark: %s" % (marked,))


def run_others_folders_cases(driver, results, theirs, shared):
    """~/.config is another user's folder, the data folder's base lies in a folder everyone
    may write: no save is answered as done, and nothing is made in either folder."""
    def refused():
        expect_refused_saves(driver, "folder %s is owned by another user" % theirs)
        expect(os.listdir(theirs), [], "the other user's folder")
        expect(os.listdir(shared), [], "the folder everyone may write")
    results.check("in another user's folder, and in one everyone may write, every save answers an error", refused)
    results.check("the page shows the refused save", lambda: expect_save_error_shown(driver, theirs))


def shared_warnings(env):
    """The start's warnings of shared folders in the log: {folder: who may write it}."""
    found = {}
    for line in log_text(env["XDG_DATA_HOME"]).splitlines():
        if " WARN " in line and "folder shared for writing" in line:
            path, writers = line.split(" path=", 1)[1].split(" writable_by=", 1)
            expect(path in found, False, "one warning of " + path)
            found[path] = writers
    return found


def expect_elsewhere_warning(env, refused, folder):
    """Each start's one warning that crash reports go to `folder`, as `refused` was refused."""
    def warned():
        text = log_text(env["XDG_DATA_HOME"])
        lines = [line for line in text.splitlines() if "crash reports go to another folder" in line]
        return (text.count("tamri app started"), lines) if lines else None
    starts, said = wait_until(warned, "the warning of where crash reports go")
    expect(len(said), starts, "one warning of where crash reports go at each start: %s" % said)
    expect((" WARN " in said[0], "refused=%s" % refused in said[0], said[0].endswith(" folder=" + folder)),
           (True, True, True), "the warning: " + said[0])


def run_shared_cases(driver, results, opts, env, shared, downloads):
    """Folders on the way that others may write by the user's share (`shared`: each with
    who may write it): every save is kept over a restart, the page's storage too, and the
    start warns once of each; the Downloads folder `downloads`, everyone's to write, is
    refused, and crash reports go to the log folder."""
    logs = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "logs")

    def warned():
        wait_until(lambda: len(shared_warnings(env)) >= len(shared), "the start's warnings of the shared folders")
        expect(shared_warnings(env), shared, "one warning of each shared folder, naming who may write it")
        expect_elsewhere_warning(env, "Downloads folder " + downloads, logs)
    results.check("the start warns once of each shared folder, and says where crash reports go", warned)

    # The page's storage: the language and the terms, as the first start's steps keep them.
    driver.execute("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1');"
                   "return 1;")
    run_saved_cases(driver, results, opts, os.path.join(env["XDG_CONFIG_HOME"], "com.tamri.desktop"))

    def storage():
        step = driver.wait_true("return document.querySelector('[data-testid=frame]')?.dataset.step || null",
                                "the page's first step")
        expect(step, "discovery", "the first step after the restart: the language and the terms not asked again")
    results.check("the page's storage in a shared folder is kept over a restart", storage)


def expect_closed_home(driver, env):
    """After a restart in a home that no other user may enter, whose ~/.config and ~/.cache
    everyone may write: the page's storage was kept (the language and the terms not asked
    again), and the start neither refused nor warned of a folder in the home."""
    step = driver.wait_true("return document.querySelector('[data-testid=frame]')?.dataset.step || null",
                            "the page's first step")
    expect(step, "discovery", "the first step after the restart: the language and the terms not asked again")
    text = log_text(env["XDG_DATA_HOME"])
    said = [line for line in text.splitlines()
            if (" folder refused path=" in line or " folder shared for writing path=" in line) and env["HOME"] in line]
    expect(said, [], "the start's words of folders in the home")
    expect("page storage kept for this run only" in text, False, "the log says the page's storage lasts one run")
    expect([mode(env[k]) for k in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME")], ["0o777", "0o777"],
           "~/.config and ~/.cache, left as the user set them")


def run_dotfile_cases(driver, results, opts, env, config, dotfiles, share):
    """settings.json and eq_presets.json are the user's own links: the saves write where
    they lead, the links stay, and a restart reads what was saved. With `share` (the group
    that may write the dotfiles folder), the start warns of that folder, and another user's
    file put in place of the one settings.json leads to is moved aside beside it by the
    next save, which is made through the link and read after the restart."""
    def linked():
        expect([kind(os.path.join(config, n)) for n in ("settings.json", "eq_presets.json")], ["link", "link"],
               "the links at the files' names")
        expect(sorted(n for n in os.listdir(config) if n.endswith((".tmp", ".bad"))), [], "left beside them")

    def saves():
        expect(driver.invoke("crash_logging_get"), ("ok", False), "the switch, read through the link")
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set the switch")
        with open(os.path.join(dotfiles, "tamri-settings.json")) as f:
            expect(json.load(f), {"crashLogging": True}, "the settings where the link leads")
        expect(driver.invoke("eq_presets_set", {"presets": [PRESET]}), ("ok", None), "save the presets")
        with open(os.path.join(dotfiles, "tamri-presets.json")) as f:
            expect([p["id"] for p in json.load(f)], [PRESET["id"]], "the presets where the link leads")
        expect(sorted(os.listdir(dotfiles)), ["tamri-presets.json", "tamri-settings.json"], "the dotfiles")
        linked()
    results.check("saves through the user's own links at the files' names write where they lead", saves)

    def warned():
        wait_until(lambda: shared_warnings(env), "the start's warning of the shared dotfiles folder")
        expect(shared_warnings(env), {dotfiles: share}, "the start's warnings of shared folders")

    def theirs_where_linked():
        target = os.path.join(dotfiles, "tamri-settings.json")
        os.remove(target)
        with open(target, "w") as f:
            f.write('{"crashLogging": false}')
        os.chown(target, OTHER_USER, OTHER_USER)
        expect(driver.invoke("crash_logging_set", {"enabled": True}), ("ok", None), "set the switch")
        expect((owner_kind(target + ".bad"), owner_kind(target)), (("file", OTHER_USER), ("file", os.geteuid())),
               "their file moved aside beside the one saved")
        with open(target + ".bad") as f:
            expect(f.read(), '{"crashLogging": false}', "their file, as they left it")
        with open(target) as f:
            expect(json.load(f), {"crashLogging": True}, "the settings saved through the link")
        said = 'leftover moved aside path=%s moved_to=%s.bad error="owned by another user"' % (target, target)
        wait_until(lambda: said in log_text(env["XDG_DATA_HOME"]), "the log's words of their file moved aside")
    if share is not None:
        results.check("the start warns of the shared folder the user's links at the files lead to", warned)
        results.check("another user's file where the settings' link leads is moved aside, the save made through it",
                      theirs_where_linked)

    def after_restart():
        restart(driver, opts)
        expect(driver.invoke("crash_logging_get"), ("ok", True), "the switch")
        expect_stored_presets(driver, [(PRESET["id"], PRESET["name"])], ("id", "name"))
        linked()
    results.check("the links stay, and a restart reads what was saved", after_restart)


if __name__ == "__main__":
    sys.exit(main())
