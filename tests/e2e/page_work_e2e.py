#!/usr/bin/env python3
"""End to end: the work that the page's calls start, in the real program's window, against a
server of the test's own (reached through the origin map) that takes every request whole and
answers nothing until the test lets it go.
- The page calls the self-updater's check 300 times: the program's threads grow by the
  network pool's bound at most, and every call is answered once the server lets go.
- The program held to three more threads than it has (a pids cgroup, where the system
  offers one): the same 300 calls all get answers, and the program goes on.
- Feedback reports, board fetches and a staging check wait on the server, and a preset save
  (file work) meanwhile answers at once.
- The program held to no new thread before its soundscape player has started: a play
  answers that the player could not start, and the program goes on; once threads are
  to be had again, the next call starts the player and a downloaded track plays. Held again
  while it plays, a play of another track answers that its connection to the sound server
  could not start (nothing waits for it); once threads are to be had again, that track
  plays."""

import hashlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (expect, open_window, parse_options, private_env, program_pids, run_script, scaled,  # noqa: E402
                     start_pulse, stop_pulse, wait_until)
from update_e2e import make_certificates  # noqa: E402

STORAGE_ORIGIN = "https://storage.tamri.invalid"
RELAY_ORIGIN = "https://feedback.tamri.invalid"
CALLS = 300
# The runtime's network pool's bound (RuntimeOptions::network_threads), and what else may
# come and go among the program's threads meanwhile (the engine's, the toolkit's).
NETWORK_THREADS = 8
OTHER_THREADS = 24
# What a check answers when the server answered without a release (the 404 once let go).
NO_RELEASE = "Could not fetch a valid release JSON from the remote"
# How a check's answer begins when it reached no server (its connection not set up in time).
UNREACHED = "Could not reach the update server: "
REPORT = {"req": {"name": "Ann", "email": "ann@example.com", "message": "hello", "attachment": None}}
# The downloaded tracks of the player's case (one tone under two ids), and what a player
# call answers without a thread for the player, and a play without one for its output.
TONE = "e2e_tone"
OTHER_TONE = "e2e_other_tone"
NO_PLAYER = ("err", {"code": "soundscape_play_failed",
                     "detail": "spawn soundscape player: Resource temporarily unavailable"})
NO_OUTPUT = ("err", {"code": "soundscape_play_failed",
                     "detail": "cannot start the PulseAudio main loop: Resource temporarily unavailable"})


class HoldingServer:
    """An HTTPS server on 127.0.0.1 that reads each request whole and answers nothing until
    let go (release); from then on it answers 404 at once, until it holds again."""

    def __init__(self, home):
        certs = os.path.join(home, "certs")
        os.makedirs(certs)
        self.ca, cert, key = make_certificates(certs)
        self.lock = threading.Lock()
        self.taken = 0
        self.let_go = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def setup(self):
                # Each connection's TLS handshake in its own thread: one slow client never
                # holds up the others' connections.
                self.request.do_handshake()
                super().setup()

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                with server.lock:
                    server.taken += 1
                    let_go = server.let_go
                let_go.wait(scaled(120))
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = answer
            do_POST = answer

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            # Room for every connection the program opens at once: a full accept queue drops
            # connections, and their retries may outlast the program's connect time-out.
            request_queue_size = 128
            daemon_threads = True

        self.http = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.http.socket = context.wrap_socket(self.http.socket, server_side=True, do_handshake_on_connect=False)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.port = self.http.server_address[1]

    def count(self):
        with self.lock:
            return self.taken

    def hold(self):
        """Answers nothing from now on; returns the requests taken so far."""
        with self.lock:
            self.let_go = threading.Event()
            return self.taken

    def release(self):
        with self.lock:
            self.let_go.set()

    def stop(self):
        self.release()
        self.http.shutdown()
        self.http.server_close()


class PidsLimit:
    """A pids cgroup of the test's own (cgroup v1 or v2), into which a process is moved with
    room for a few more threads, and which goes again with the run; None from make() where
    the system offers none to the test as it is (it changes no setting of the system's)."""

    @staticmethod
    def for_case(run, name):
        """The limit for one case of `run`, ended with the run; None, with a note that the case
        is left out, where the system offers none."""
        limit = PidsLimit.make(f"{name}-{os.getpid()}")
        if limit is None:
            print("note: no pids cgroup to hold the program to: its case is left out")
            return None
        return run.started(limit)

    @staticmethod
    def make(name):
        for base, v2 in (("/sys/fs/cgroup/pids", False), ("/sys/fs/cgroup", True)):
            try:
                if v2:
                    with open(os.path.join(base, "cgroup.subtree_control")) as f:
                        if "pids" not in f.read().split():
                            continue
                path = os.path.join(base, name)
                os.mkdir(path)
                if os.path.exists(os.path.join(path, "pids.max")):
                    return PidsLimit(base, path)
                os.rmdir(path)
            except OSError:
                continue
        return None

    def __init__(self, base, path):
        self.base = base
        self.path = path

    def hold(self, pid, more):
        """Moves `pid` (all its threads) into the group, which then takes `more` tasks."""
        tasks = len(os.listdir(f"/proc/{pid}/task"))
        with open(os.path.join(self.path, "pids.max"), "w") as f:
            f.write(str(tasks + more))
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def hold_all(self, pid):
        """Moves `pid` (all its threads) into the group, which then takes no new task: the
        bound lies below what the group holds, so no thread that ends makes room."""
        with open(os.path.join(self.path, "pids.max"), "w") as f:
            f.write("0")
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def lift(self):
        with open(os.path.join(self.path, "pids.max"), "w") as f:
            f.write("max")

    def stop(self):
        """Gives back whatever is still in the group, and removes it."""
        try:
            with open(os.path.join(self.path, "cgroup.procs")) as f:
                left = f.read().split()
            for pid in left:
                with open(os.path.join(self.base, "cgroup.procs"), "w") as f:
                    f.write(pid)
            os.rmdir(self.path)
        except OSError as e:
            print(f"note: removing {self.path}: {e}")


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def settled_threads(pid, quiet=1.0):
    """Waits until the program's threads (its own and the web engine's, some of which it
    starts a while after the page has loaded) have stayed the same for `quiet` seconds
    (scaled): held to no new thread, the web engine ends the program where it cannot start
    one it wants, which no check here is about."""
    seen = {"tasks": None, "since": time.monotonic()}

    def quiet_enough():
        tasks = sorted(os.listdir(f"/proc/{pid}/task"))
        if tasks != seen["tasks"]:
            seen["tasks"], seen["since"] = tasks, time.monotonic()
        return time.monotonic() - seen["since"] >= scaled(quiet)
    wait_until(quiet_enough, "the program's threads settled", timeout=60, every=0.1)


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def place_track(home, env):
    """A two-second tone made by FFmpeg, in the soundscapes folder as a finished download of
    the tracks TONE and OTHER_TONE, which the cached manifest there lists."""
    folder = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop", "soundscapes")
    os.makedirs(folder, mode=0o700)
    track = os.path.join(home, "tone.m4a")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=2", "-c:a", "aac", "-b:a", "96k", track], check=True)
    with open(track, "rb") as f:
        audio = f.read()
    digest = hashlib.sha256(audio).hexdigest()
    asset = {"url": f"{STORAGE_ORIGIN}/e2e/tone.m4a", "bytes": len(audio), "sha256": digest}
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"version": 1, "tracks": [{"id": track_id, "title": "Tone", "audio": asset}
                                            for track_id in (TONE, OTHER_TONE)]}, f)
    for track_id in (TONE, OTHER_TONE):
        with open(os.path.join(folder, f"{track_id}-{digest[:16]}.m4a"), "wb") as f:
            f.write(audio)


def playing(driver, track):
    """Whether the page hears of `track` playing with a rising position (window.__sound
    collects the state events)."""
    return driver.wait_for("""
        const s = window.__sound.filter((x) => x.playing && x.id === arguments[0]);
        return s.length >= 2 && s.some((x) => x.positionMs > s[0].positionMs);""".replace(
        "arguments[0]", json.dumps(track)), timeout=30)


def fire(driver, name, args, count, tag):
    """Calls `name` `count` times without waiting; window.__settled[tag] counts the answers,
    window.__refused[tag] counts the refusals by their texts."""
    driver.execute("""
        const [name, args, count, tag] = arguments;
        window.__settled = window.__settled || {};
        window.__settled[tag] = window.__settled[tag] || 0;
        window.__refused = window.__refused || {};
        window.__refused[tag] = window.__refused[tag] || {};
        for (let i = 0; i < count; i++) {
          const done = () => { window.__settled[tag]++; };
          const refused = (e) => {
            window.__refused[tag][String(e)] = (window.__refused[tag][String(e)] || 0) + 1;
            done();
          };
          window.__TAMRI__.invoke(name, args).then(done, refused);
        }
        return 1;""", name, args, count, tag)


def settled(driver, tag):
    return driver.execute("return (window.__settled || {})[arguments[0]] || 0;", tag)


def refusals(driver, tag):
    return driver.execute("return (window.__refused || {})[arguments[0]] || {};", tag)


def main():
    opts = parse_options()

    def body(run):
        server = run.started(HoldingServer(run.scratch))

        def start(name, prepare=None):
            """The program in its window, in a home of its own (which `prepare(home, env)` may
            fill first), with the services' origins sent to the server; returns (driver, pid)."""
            home = os.path.join(run.scratch, name)
            env = private_env(home)
            if prepare:
                prepare(home, env)
            url_map = os.path.join(home, "url-map.json")
            with open(url_map, "w") as f:
                json.dump({origin: f"https://127.0.0.1:{server.port}" for origin in (STORAGE_ORIGIN, RELAY_ORIGIN)}, f)
            env["TAMRI_TEST_URL_MAP"] = url_map
            env["TAMRI_TEST_CA_FILE"] = server.ca
            env["TAMRI_APP_UPDATE_CHANNEL"] = "staging"
            driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
            pids = program_pids(opts.app, driver.process.pid)
            expect(len(pids), 1, "the program's process")
            driver.script_timeout(60)
            return driver, pids[0]

        def updater_checks():
            server.hold()
            driver, pid = start("checks")
            before = threads_of(pid)
            fire(driver, "plugin:updater|check", {}, CALLS, "check")
            wait_until(lambda: server.count() >= NETWORK_THREADS, "the checks reaching the server")
            grown = threads_of(pid) - before
            if grown > NETWORK_THREADS + OTHER_THREADS:
                raise AssertionError(f"{grown} more threads for {CALLS} waiting checks")
            # Calls beyond the pool's bound wait for a thread: none is refused for the want of
            # one. A check may still be answered early when the machine is so busy that its
            # connection is not set up within the program's connect time-out (the server's
            # handshakes and the program's, many at once): that answer is the network's.
            early = refusals(driver, "check")
            if any(not text.startswith(UNREACHED) for text in early):
                raise AssertionError(f"checks answered before the server did: {early}")
            if early:
                print(f"note: {sum(early.values())} checks gave up on connecting before the server took them")
            server.release()
            wait_until(lambda: settled(driver, "check") == CALLS, "every check answered", timeout=120)
            expect(os.path.exists(f"/proc/{pid}/exe"), True, "the program still running")
            # The server's 404 is a feed without a release, told apart from no server reached.
            late = {text: n for text, n in refusals(driver, "check").items() if not text.startswith(UNREACHED)}
            expect(list(late), [NO_RELEASE], "what the checks that reached the server answered")

            # The server holds again: reports, board fetches and a staging check wait on it
            # while a preset save is made.
            taken = server.hold()
            fire(driver, "send_feedback", REPORT, 6, "report")
            fire(driver, "leaderboard_fetch", {}, 2, "board")
            fire(driver, "staging_update_check", {}, 1, "staging")
            held = lambda: server.count() - taken  # noqa: E731
            answered = lambda: settled(driver, "report") + settled(driver, "board") + settled(driver, "staging")  # noqa: E731
            wait_until(lambda: held() >= 4 or held() + answered() >= 9, "the requests reaching the server")
            driver.execute("""
                const started = performance.now();
                window.__save = null;
                window.__TAMRI__.invoke('eq_presets_set', {presets: []}).then(
                  (v) => { window.__save = ['ok', v, performance.now() - started]; },
                  (e) => { window.__save = ['err', String(e), performance.now() - started]; });
                return 1;""")
            saved = driver.wait_for("return window.__save", timeout=5)
            server.release()
            if not saved:
                raise AssertionError("the preset save waited behind the servers")
            expect(saved[:2], ["ok", None], "the preset save's answer")
            wait_until(lambda: settled(driver, "report") == 6 and settled(driver, "board") == 2
                       and settled(driver, "staging") == 1, "the held calls answered", timeout=120)

        run.results.check("the page's update checks wait on few threads, and file work is not held behind them",
                          updater_checks)

        def under_a_limit():
            limit = PidsLimit.for_case(run, "tamri-e2e")
            if limit is None:
                return
            driver, pid = start("limit")
            taken = server.hold()
            limit.hold(pid, 3)
            fire(driver, "plugin:updater|check", {}, CALLS, "check")
            wait_until(lambda: server.count() > taken or not os.path.exists(f"/proc/{pid}/exe"),
                       "the checks reaching the server")
            server.release()
            wait_until(lambda: not os.path.exists(f"/proc/{pid}/exe") or settled(driver, "check") == CALLS,
                       "every check answered", timeout=120)
            expect(os.path.exists(f"/proc/{pid}/exe"), True, "the program still running")
            expect(settled(driver, "check"), CALLS, "checks answered")

        run.results.check("held to a few more threads, the program answers every update check and goes on",
                          under_a_limit)

        def player_without_a_thread():
            limit = PidsLimit.for_case(run, "tamri-e2e-player")
            if limit is None:
                return

            def prepare(home, env):
                pulse, env["PULSE_SERVER"] = start_pulse(home)
                run.on_end(stop_pulse, pulse)
                place_track(home, env)

            driver, pid = start("player", prepare)
            settled_threads(pid)
            if "soundscape-play" in thread_names(pid):
                raise AssertionError("the player started before the program was held")
            # Held for as short a time as one call takes: the web engine's own allocator
            # starts a thread of its own now and then, and ends the program where it cannot.
            limit.hold_all(pid)
            try:
                played = driver.invoke("soundscape_play", {"id": TONE})
                player = "soundscape-play" in thread_names(pid)
            finally:
                limit.lift()
            expect(played, NO_PLAYER, "soundscape_play without a thread")
            expect(os.path.exists(f"/proc/{pid}/exe"), True, "the program still running")
            expect(player, False, "a player thread")

            expect(driver.invoke("soundscape_state"),
                   ("ok", {"id": None, "playing": False, "positionMs": 0, "durationMs": 0}), "soundscape_state")
            driver.execute("""
                window.__sound = [];
                window.__TAMRI__.listen('soundscape://state', (e) => window.__sound.push(e.payload));
                return 1;""")
            expect(driver.invoke("soundscape_play", {"id": TONE}), ("ok", None), "soundscape_play")
            expect(playing(driver, TONE), True, "the track playing with a rising position")

            # Held again while it plays: the other track's output has no thread for its
            # connection to the sound server.
            settled_threads(pid)
            limit.hold_all(pid)
            try:
                played = driver.invoke("soundscape_play", {"id": OTHER_TONE})
            finally:
                limit.lift()
            expect(played, NO_OUTPUT, "soundscape_play of another track without a thread for its output")
            expect(driver.invoke("soundscape_state"),
                   ("ok", {"id": None, "playing": False, "positionMs": 0, "durationMs": 0}), "soundscape_state")
            expect(driver.invoke("soundscape_play", {"id": OTHER_TONE}), ("ok", None), "soundscape_play")
            expect(playing(driver, OTHER_TONE), True, "the other track playing with a rising position")

        run.results.check("held to no new thread, the player's calls answer that it could not start, and a later "
                          "call starts it; a play whose output finds no thread answers so, and a later one plays",
                          player_without_a_thread)

    return run_script(body, prefix="tamri-e2e-page-work-")


if __name__ == "__main__":
    sys.exit(main())
