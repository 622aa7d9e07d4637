#!/usr/bin/env python3
"""End-to-end test of the self-update: a copy of the real program, driven through its
window, finds a signed update on a local HTTPS feed (staging and stable), refuses a
signed build whose own version is not the offered one, installs a newer build over
itself and restarts into the new file; on the stable channel the user does it from the
page's prompt and sees the download's progress. The newer builds are small programs
marked with their versions, as every build is. The feed is a Python HTTPS server with a
CA of its own, reached through the test-seam origin map."""

import argparse
import glob
import http.server
import json
import os
import shutil
import ssl
import stat
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (click_element, expect, map_urls, note_artifacts, press_keys, private_home,  # noqa: E402
                     remove_scratch, run_in_window, scaled, wait_until)

STORAGE_ORIGIN = "https://storage.tamri.invalid"
# The page's words for a failed check or install, as the user reads them.
UPDATE_FAILED = "Something went wrong with the update. Try again later."
STAGING_FEED = "/tamri-desktop-app-linux/staging/latest.json"
STABLE_FEED = "/tamri-desktop-app-linux/latest.json"
PAYLOAD_PATH = "/downloads/tamri-app-staging"
STABLE_PAYLOAD_PATH = "/downloads/tamri-app-stable"
OLD_BUILD_PATH = "/downloads/tamri-app-old"
# How the check fails when the feed's server answers with an error.
SERVER_ERROR = "The update server answered with an error: "


def make_certificates(folder):
    """A CA and a certificate for 127.0.0.1 signed by it; returns (ca, cert, key) paths."""
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=tamri e2e test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key


def start_feed(routes, cert, key, gates=None, asked=None):
    """Serves `routes` (path -> bytes, or (status, bytes) for another status than 200) over
    HTTPS on 127.0.0.1; returns (server, port). A path in `gates` (path -> semaphore) sends each 4096-byte piece of its body only once
    the test has released the semaphore for it. Each path asked for is added to the list
    `asked` when one is given."""
    gates = gates or {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if asked is not None:
                asked.append(self.path.split("?")[0])
            body = routes.get(self.path.split("?")[0])
            status = 200
            if isinstance(body, tuple):
                status, body = body
            if body is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            gate = gates.get(self.path.split("?")[0])
            for at in range(0, len(body), 4096):
                if gate is not None and not gate.acquire(timeout=120):
                    return
                self.wfile.write(body[at:at + 4096])
                self.wfile.flush()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def serve_routes(routes, home, env, gates=None, asked=None):
    """Serves `routes` like start_feed, with certificates of a CA of its own made in `home`,
    and the program's requests for the storage origin sent to it; returns the server."""
    certs = os.path.join(home, "certs")
    os.makedirs(certs)
    ca, cert, key = make_certificates(certs)
    server, port = start_feed(routes, cert, key, gates, asked)
    map_urls(env, home, STORAGE_ORIGIN, port, ca)
    return server


def sign(minisign, secret_key, path):
    subprocess.run([minisign, "-S", "-s", secret_key, "-m", path, "-x", path + ".minisig", "-t", "tamri e2e"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(path + ".minisig") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--version", required=True, help="the program's own version")
    parser.add_argument("--payload", required=True, help="the staging feed's build, marked with --payload-version")
    parser.add_argument("--payload-version", required=True)
    parser.add_argument("--stable-payload", required=True, help="the stable feed's build, marked with --stable-version")
    parser.add_argument("--stable-version", required=True)
    parser.add_argument("--signing-key", required=True)
    parser.add_argument("--minisign", default="minisign")
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    note_artifacts(opts.artifacts)

    home, env = private_home("tamri-e2e-update-")

    # The program runs from a copy that the update may replace.
    app_dir = os.path.join(home, "app")
    os.makedirs(app_dir)
    app = os.path.join(app_dir, "tamri-app")
    shutil.copy2(opts.app, app)

    def signed(build, name):
        """The build's bytes and their signature with the test key."""
        path = os.path.join(home, name)
        shutil.copy2(build, path)
        with open(path, "rb") as f:
            return f.read(), sign(opts.minisign, opts.signing_key, path)

    # The newer builds leave a mark when they are started.
    marker = os.path.join(home, "new-program-started")
    env["TAMRI_E2E_STARTED"] = marker
    payload, signature = signed(opts.payload, "payload")
    stable_payload, stable_signature = signed(opts.stable_payload, "stable-payload")
    # The program itself, signed with the right key: an older build than any offer.
    old_build, old_signature = signed(opts.app, "old-build")

    def staging_feed(path, sig):
        return json.dumps({"version": opts.payload_version, "notes": "staging build", "url": STORAGE_ORIGIN + path,
                           "signature": sig}).encode()

    routes = {
        STAGING_FEED: staging_feed(PAYLOAD_PATH, signature),
        STABLE_FEED: json.dumps({"version": opts.stable_version, "notes": "stable build",
                                 "url": STORAGE_ORIGIN + STABLE_PAYLOAD_PATH, "signature": stable_signature}).encode(),
        PAYLOAD_PATH: payload,
        STABLE_PAYLOAD_PATH: stable_payload,
        OLD_BUILD_PATH: old_build,
    }
    offers = {"newer": staging_feed(PAYLOAD_PATH, signature), "old build": staging_feed(OLD_BUILD_PATH, old_signature),
              "server error": (503, b"Service Unavailable"), "stable": routes[STABLE_FEED]}

    def offer(which, feed=STAGING_FEED):
        routes[feed] = offers[which]

    asked = []
    server = serve_routes(routes, home, env, asked=asked)
    env["TAMRI_APP_UPDATE_CHANNEL"] = "staging"
    try:
        staged = run_in_window(app, env, opts.artifacts,
                               lambda driver, results: run_cases(driver, results, opts, app, payload, marker, offer,
                                                                 asked),
                               wait_page=True)
    finally:
        server.shutdown()
        remove_scratch(home)
    stable = stable_through_page(opts, routes, stable_payload, signature)
    staged.passed += stable.passed
    staged.failed += stable.failed
    return staged.exit_code()


def stable_through_page(opts, routes, payload, wrong_signature):
    """The stable channel as a user meets it: the page's start check offers the update, the
    user installs it from the prompt and watches it download (the test hands the download
    out piece by piece), and the program restarts into the new file. Before, the feed offers
    it with a signature of other bytes (`wrong_signature`): the install is refused."""
    home, env = private_home("tamri-e2e-update-page-")
    app_dir = os.path.join(home, "app")
    os.makedirs(app_dir)
    app = os.path.join(app_dir, "tamri-app")
    shutil.copy2(opts.app, app)
    env["TAMRI_E2E_STARTED"] = os.path.join(home, "new-program-started")
    # The same signed feed; the payload goes out only as the test hands it out.
    gate = threading.Semaphore(0)
    served = dict(routes)
    server = serve_routes(served, home, env, gates={STABLE_PAYLOAD_PATH: gate})
    feed = json.loads(served[STABLE_FEED])

    def signed_with(signature):
        served[STABLE_FEED] = json.dumps(dict(feed, signature=signature)).encode()
    try:
        return run_in_window(app, env, opts.artifacts,
                             lambda driver, results: page_cases(driver, results, opts, app, payload, gate,
                                                                lambda: signed_with(wrong_signature),
                                                                lambda: signed_with(feed["signature"])),
                             wait_page=True)
    finally:
        for _ in range(64):
            gate.release()  # a download still waiting ends
        server.shutdown()
        remove_scratch(home)


def page_cases(driver, results, opts, app, payload, gate, missigned, signed):
    pieces = (len(payload) + 4095) // 4096

    def restart_with_prompt():
        # A returning user: the language chosen and the terms accepted before.
        driver.execute("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1');"
                       " return 1;")
        driver.stop()
        driver.start(app, ["--automation"])
        prompt = driver.wait_for("return document.querySelector('[data-testid=update-prompt]')?.textContent", timeout=60)
        if not prompt or opts.stable_version not in prompt:
            raise AssertionError(f"the update prompt: {prompt!r}")
        # The window has the desktop's focus, and the prompt has taken it. Until the window
        # is focused a script's move of the focus is not kept: when the window's focus comes,
        # the page's focus comes back to where the prompt put it.
        if not driver.wait_for("return document.hasFocus() && !!document.activeElement?.closest('[data-testid=update-prompt]')",
                               timeout=30):
            raise AssertionError("the window never took the focus with the update prompt in it")

    def focus_then_enter(selector):
        # In the prompt's first moments the engine now and then leaves a script's move of the
        # focus undone (the focus stays where the prompt put it, on Later): moved until it holds.
        driver.wait_for(f"const e = document.querySelector({selector!r});"
                        " if (document.activeElement !== e) e.focus(); return document.activeElement === e;", timeout=10)
        focused(selector, "before Enter")
        press_keys(driver, "\ue007")  # Enter

    def focused(selector, what):
        held = driver.wait_for(f"const a = document.activeElement; return !!a && a !== document.body && a.matches({selector!r})",
                               timeout=10)
        if not held:
            raise AssertionError(f"{what}: the focus is on {driver.execute('return document.activeElement?.outerHTML.slice(0, 120)')!r}")

    def refused():
        missigned()
        try:
            install_refused()
        finally:
            signed()

    def install_refused():
        restart_with_prompt()
        with open(app, "rb") as f:
            before = f.read()
        # Install from the keyboard: refused by its signature, the prompt says so in words
        # that are true of a failed install (not only of a failed check), in its line that is
        # a live region, and the focus is back on Install.
        focus_then_enter("[data-testid=update-install]")
        for _ in range(pieces):
            gate.release()  # the download goes out whole
        line = "document.querySelector('[data-testid=update-prompt-text]')"
        said = driver.wait_for(f"return {line}?.textContent.trim() === {json.dumps(UPDATE_FAILED)}"
                               f" && [{line}.getAttribute('role'), {line}.textContent.trim()]", timeout=60)
        expect(said, ["status", UPDATE_FAILED], "the prompt's line after the refused install")
        focused("[data-testid=update-install]", "after the refused install")
        while gate.acquire(blocking=False):
            pass  # what the refused download left of the pieces: the next one is handed out afresh
        with open(app, "rb") as f:
            expect(f.read() == before, True, "the program file is unchanged")
        # Later: the focus goes to the discovery step's own place (the row that counts what
        # the search found, where an Enter changes nothing), not to the page's body.
        press_keys(driver, "\ue008", "\ue004")  # Shift+Tab
        focused("[data-testid=update-prompt] .btn.secondary", "on Later")
        press_keys(driver, "\ue007")
        if not driver.wait_for("return !document.querySelector('[data-testid=update-prompt]')", timeout=10):
            raise AssertionError("the prompt stays open after Later")
        focused("[data-testid=discovery-aim]", "after Later")
        # Named by the count as the engine computes the name: the count's words, no button's.
        ref = list(driver.s("GET", "/element/active").values())[0]
        expect([driver.s("GET", f"/element/{ref}/computedrole"), driver.s("GET", f"/element/{ref}/computedlabel")],
               ["group", "No devices"], "the discovery step's own place and its name")
        # An Enter there starts no search, which would empty the list: once the start's own
        # search has ended, nothing on the step shows one starting (a search shows as it
        # starts, however soon it fails).
        view = "document.querySelector('[data-testid=view-discovery]')"
        if not driver.wait_for(f"return !{view}.querySelector('.eyebrow.pulse')", timeout=30):
            raise AssertionError("the start's search did not end")
        driver.execute(f"""window.__searchShown = [];
                          new MutationObserver((records) => window.__searchShown.push(...records
                            .filter((r) => r.target.matches?.('.eyebrow.pulse, button:disabled')).map((r) => r.target.outerHTML)))
                            .observe({view}, {{ subtree: true, attributes: true, attributeFilter: ['class', 'disabled'] }});
                          return 1;""")
        press_keys(driver, "\ue007")
        driver.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
        expect(driver.execute("return window.__searchShown"), [], "a search shown starting after Enter on the step's own place")
        focused("[data-testid=discovery-aim]", "after Enter there")
    results.check("an install refused by its signature says so in the prompt's live region, and Later leaves the "
                  "focus on the discovery step's own place, the row that counts what the search found, where an Enter "
                  "starts no search", refused)

    def offered():
        restart_with_prompt()
    results.check("the page's start check offers the stable feed's version in its prompt", offered)

    def rising():
        # Install from the keyboard: the button waits while it downloads, and the download's
        # bar holds the focus (not "Later", where one more Enter would hide the prompt).
        focus_then_enter("[data-testid=update-prompt] .btn.primary")
        shown = []
        for piece in range(pieces):
            last = shown[-1] if shown else 0
            gate.release()
            if piece == pieces - 1:
                break  # the last piece ends the download: install and restart follow at once
            value = driver.wait_for(f"""
                const bar = document.querySelector('[data-testid=update-prompt] .progress span');
                const pct = bar ? parseFloat(bar.style.width) : 0;
                return pct > {last} ? pct : null;""", timeout=60)
            if value is None:
                raise AssertionError(f"no progress after piece {piece + 1} of {pieces}: {shown!r}")
            shown.append(value)
            if piece == 0:
                held = driver.wait_for("const a = document.activeElement;"
                                       " return a?.matches('[data-testid=update-prompt] .progress') ? 'bar' : null", timeout=10)
                if held != "bar":
                    raise AssertionError("the focus while the update downloads is on "
                                         f"{driver.execute('return document.activeElement?.outerHTML.slice(0, 120)')!r}")
                ref = list(driver.s("GET", "/element/active").values())[0]
                expect(driver.s("GET", f"/element/{ref}/computedrole"), "progressbar", "the role of the download's bar")
        if len(shown) < 3 or any(b <= a for a, b in zip(shown, shown[1:])) or shown[-1] >= 100:
            raise AssertionError(f"progress shown: {shown!r}")
        deadline = time.monotonic() + scaled(30)
        while True:
            with open(app, "rb") as f:
                if f.read() == payload:
                    break
            if time.monotonic() > deadline:
                raise AssertionError("the program file was not replaced")
            time.sleep(0.2)
        print(f"note: progress shown {shown!r}")
    results.check("installing from the prompt shows the download rising, then replaces the program", rising)


class UnwritableFolder:
    """The folder made one that the test's user may not change, as a system install's
    folder is to its users: by its mode for an ordinary user; for root, who may write
    anywhere, by the file system's immutable attribute (chattr), where the file system
    has it. `made` says whether it could be done."""

    def __init__(self, folder):
        self.folder = folder
        self.made = False

    def __enter__(self):
        if os.geteuid() != 0:
            os.chmod(self.folder, 0o555)
            self.made = True
        else:
            self.made = subprocess.run(["chattr", "+i", self.folder], capture_output=True).returncode == 0
        return self

    def __exit__(self, *_):
        if os.geteuid() != 0:
            os.chmod(self.folder, 0o755)
        elif self.made:
            subprocess.run(["chattr", "-i", self.folder], check=True)


def run_cases(driver, results, opts, app, payload, marker, offer, asked):
    def channel():
        expect(driver.invoke("update_channel"), ("ok", "staging"), "update_channel")
    results.check("TAMRI_APP_UPDATE_CHANNEL=staging selects the staging channel", channel)

    def server_error():
        # The storage answers with a server error: nothing is known about releases, so the
        # checks fail with the status, and the page shows the failure, not "up to date".
        offer("server error")
        offer("server error", STABLE_FEED)
        try:
            expect(driver.invoke("staging_update_check"),
                   ("err", {"code": "update_check_failed", "detail": SERVER_ERROR + "503 Service Unavailable"}),
                   "the staging check against a 503")
            expect(driver.invoke("plugin:updater|check"), ("err", SERVER_ERROR + "503 Service Unavailable"),
                   "the stable check against a 503")
            # A returning user: the start check is silent; the user's own check shows the failure.
            driver.reload("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1')")
            click_element(driver, "[data-testid=gear]:not(.disabled)")
            if not driver.wait_for("return document.querySelector('[data-testid=frame]')?.dataset.step === 'settings'",
                                   timeout=30):
                raise AssertionError("the settings not shown")
            expect(driver.execute("return !document.querySelector('[data-testid=update-prompt]')"), True,
                   "no update prompt after the start check")
            click_element(driver, "[data-testid=update-check]")
            status = "document.querySelector('[data-testid=update-status]')?.textContent.trim()"
            if not driver.wait_for(f"return {status} === {json.dumps(UPDATE_FAILED)}", timeout=30):
                raise AssertionError(f"the update status after the check: {driver.execute('return ' + status)!r}")
        finally:
            offer("newer")
            offer("stable", STABLE_FEED)
    results.check("a feed whose server answers 503 fails the checks with the status, and the page shows the failure",
                  server_error)

    def found_keeps_focus():
        # The settings still shown, the feed offers a newer build: Check from the keyboard
        # finds it, and Install, in Check's place, holds the focus in the update's card, not
        # the settings' first row at their top.
        check = "[data-testid=update-check]"
        if not driver.wait_for(f"const b = document.querySelector('{check}'); if (b) b.focus();"
                               " return !!b && document.activeElement === b;", timeout=10):
            raise AssertionError("Check for updates not shown in the settings")
        press_keys(driver, "\ue007")
        install = "[data-testid=settings-update-install]"
        if not driver.wait_for(f"return document.activeElement?.matches('{install}')", timeout=30):
            raise AssertionError("after a check that found an update the focus is on "
                                 f"{driver.execute('return document.activeElement?.outerHTML.slice(0, 120)')!r}")
        ref = list(driver.s("GET", "/element/active").values())[0]
        expect([driver.s("GET", f"/element/{ref}/computedrole"), driver.s("GET", f"/element/{ref}/computedlabel")],
               ["button", "Install update"], "the control holding the focus")
        expect(driver.execute("return !!document.activeElement.closest('[data-testid=settings-update]')"), True,
               "the focus in the update's card")
    results.check("a check from the keyboard that finds an update leaves the focus on Install in the update's card",
                  found_keeps_focus)

    def old_build_refused():
        # A feed that offers a newer version but points at a signed older build: the
        # version the file carries decides, and nothing is replaced.
        offer("old build")
        with open(app, "rb") as f:
            before = f.read()
        try:
            expect(driver.invoke("staging_update_check"), ("ok", opts.payload_version), "staging_update_check")
            expect(driver.invoke("staging_update_install"),
                   ("err", {"code": "update_install_failed",
                            "detail": f"the update's version marker {opts.version} differs from the offered version "
                                      f"{opts.payload_version}"}),
                   "installing the signed older build")
        finally:
            offer("newer")
        with open(app, "rb") as f:
            expect(f.read() == before, True, "the program file is unchanged")
        expect(glob.glob(app + ".update-*"), [], "download files left beside the program")
    results.check("a signed older build offered as a newer version is refused", old_build_refused)

    def not_the_users():
        expect(driver.invoke("staging_update_check"), ("ok", opts.payload_version), "staging_update_check")
        with open(app, "rb") as f:
            before = f.read()
        del asked[:]
        with UnwritableFolder(os.path.dirname(app)) as locked:
            if not locked.made:
                print("note: the folder could not be made unwritable here; the refusal is not checked")
                return
            answer = driver.invoke("staging_update_install")
        expect((answer[0], answer[1].get("code") if isinstance(answer[1], dict) else answer[1]),
               ("err", "update_install_failed"), "installing over a program this user cannot replace")
        detail = answer[1].get("detail") or ""
        if not detail.startswith(f"{app} cannot be replaced by this user (its folder {os.path.dirname(app)} is not "
                                 "writable: "):
            raise AssertionError(f"the refusal's detail: {detail!r}")
        expect(asked, [], "what was downloaded")
        with open(app, "rb") as f:
            expect(f.read() == before, True, "the program file is unchanged")
        expect(sorted(os.listdir(os.path.dirname(app))), ["tamri-app"], "the program's folder")
    results.check("a program in a folder its user cannot change refuses the install before downloading",
                  not_the_users)

    def stable_check():
        expect(driver.invoke("plugin:updater|check"), ("ok", {"version": opts.stable_version, "notes": "stable build"}),
               "updater check on the stable feed")
    results.check("the shell's updater check finds the stable feed's version", stable_check)

    def staging_install():
        expect(driver.invoke("staging_update_check"), ("ok", opts.payload_version), "staging_update_check")
        driver.execute("window.__progress = []; window.__TAMRI__.listen('app-update://progress',"
                       " (e) => window.__progress.push(e.payload.percent));")
        with open(app, "rb") as f:
            if f.read() == payload:
                raise AssertionError("the copy was replaced before the install")
        expect(driver.invoke("staging_update_install"), ("ok", None), "staging_update_install")
        with open(app, "rb") as f:
            expect(f.read() == payload, True, "the program file holds the update")
        if not os.stat(app).st_mode & stat.S_IXUSR:
            raise AssertionError("the replaced program is not executable")
        expect(glob.glob(app + ".update-*"), [], "download files left beside the program")
        percents = driver.wait_for("return window.__progress.length && window.__progress[window.__progress.length - 1]"
                                   " === 100 ? window.__progress : null", timeout=10)
        if not percents or percents != sorted(set(percents)):
            raise AssertionError(f"progress events: {percents!r}")
        expect(driver.invoke("staging_update_install"), ("err", {"code": "no_pending_update", "detail": None}),
               "a second install")
    results.check("staging check and install replace the program with progress", staging_install)

    def restart():
        # The program is gone before the driver could hear the answer: the call is
        # made without waiting for it.
        try:
            driver.execute("window.__TAMRI__.invoke('plugin:process|restart', {}); return true;")
        except RuntimeError as e:
            print(f"note: the restart ended the session: {e}")
        wait_until(lambda: os.path.exists(marker), "the replaced program started", every=0.1)
        with open(marker) as f:
            expect(f.read().strip(), "--automation", "the restarted program's arguments")
    results.check("the restart starts the replaced file", restart)


if __name__ == "__main__":
    sys.exit(main())
