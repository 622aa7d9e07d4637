#!/usr/bin/env python3
"""End to end: the real program checks a dongle's firmware against a signed manifest in a
local HTTPS object store, updates the simulated-dongle program (which reboots midway, its
HID nodes going away and coming back) through the page's commands, follows the events,
refuses to close its window meanwhile (the close dialog cancels the update while the image
is sent, not while the dongle restarts), and reads the new version back. The dongle is the
simulated-dongle program on the test build's HID folder; logind is python3-dbusmock's
template on a private bus; WebKitWebDriver drives the window under Xvfb."""

import hashlib
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (PrivateSystemBus, expect, open_window, parse_options, press_keys, private_env,  # noqa: E402
                     quit_process, run_script, scaled, start_process, write)
from update_e2e import serve_routes  # noqa: E402

BASE = "/tamri-firmwares/"
PACKAGE = "zorpel-dongle/fw/3.8/dongle_fw-3.8.0.bin"
DEVICE_ID = "BA:98:76:54:32:10"  # from the simulated serial 0123456789AB
# How the simulated dongle takes an update: a reboot long enough for the window to be asked
# to close meanwhile, and its dialog answered, however busy the machine (scaled), and back
# at 3.8 afterwards.
PROFILE = dict(reboot_ms=int(scaled(2.5) * 1000), new_major=3, new_minor=8, new_patch=2)
UPDATE_WAIT = 5  # seconds (scaled): how long the program waits for each answer of an update
TAB, ENTER = "\ue004", "\ue007"


class FakeLogind(PrivateSystemBus):
    """A private system bus with dbusmock's logind template on it."""

    template = "logind"

    def ready(self):
        return "method return" in self.inhibitors()

    def inhibitors(self):
        out = subprocess.run(["dbus-send", f"--bus={self.address}", "--print-reply", "--dest=org.freedesktop.login1",
                              "/org/freedesktop/login1", "org.freedesktop.login1.Manager.ListInhibitors"],
                             capture_output=True, text=True, timeout=20)
        return out.stdout


class SimDongle:
    """The simulated-dongle program, serving the HID folder."""

    def __init__(self, program, folder):
        self.proc = start_process([program, folder], log=os.path.join(os.path.dirname(folder), "sim-dongle.log"),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"the simulated dongle did not start: {line!r}")

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        quit_process(self.proc, lambda: self.command(cmd="quit"))


def sign(key, path):
    out = path + ".sig"
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", out, path], check=True)
    with open(out, "rb") as f:
        return f.read()


def firmware_routes(signing_key, folder, seed):
    """The dongle's firmware 3.8 for 3.7 in the object store: an image made from `seed` and a
    manifest naming it, both signed with the build's test key `signing_key` (the files are
    written into `folder`). Returns (the store's routes, the image)."""
    image = bytes(random.Random(seed).getrandbits(8) for _ in range(3000))
    write(os.path.join(folder, PACKAGE), image)
    manifest = json.dumps({"schema": 1, "model": "zorpel-dongle", "releases": [
        {"version": "3.8.0", "build_id": "e2e", "channel": "production", "packages": [
            {"from": ["3.7"], "trust_anchor": "adk_reference", "path": PACKAGE,
             "sha256": hashlib.sha256(image).hexdigest(), "size": len(image)}]}]}).encode()
    manifest_path = os.path.join(folder, "firmware-manifest.json")
    write(manifest_path, manifest)
    routes = {
        BASE + "zorpel-dongle/firmware-manifest.json": manifest,
        BASE + "zorpel-dongle/firmware-manifest.json.sig": sign(signing_key, manifest_path),
        BASE + PACKAGE: image,
        BASE + PACKAGE + ".sig": sign(signing_key, os.path.join(folder, PACKAGE)),
    }
    return routes, image


def main():
    opts = parse_options("--sim", "--signing-key")

    def body(run):
        home = run.scratch
        env = private_env(home)
        routes, image = firmware_routes(opts.signing_key, os.path.join(home, "files"), 5)
        run.started(serve_routes(routes, home, env), "shutdown")

        hid = os.path.join(home, "hid")
        os.makedirs(hid)
        env["TAMRI_TEST_HIDRAW_DIR"] = hid
        # The update's wait for each answer: the minute a real dongle is given, shortened.
        env["TAMRI_TEST_DONGLE_UPDATE_WAIT_MS"] = str(int(scaled(UPDATE_WAIT) * 1000))
        sim = run.started(SimDongle(opts.sim, hid))
        # Long enough a reboot for the window to be asked to close meanwhile. The new firmware's
        # information record names a patch level too (3.8.2), which the version exchange and
        # so the check's 3.8 leave out.
        sim.command(cmd="version", major=3, minor=7)
        sim.command(cmd="update_profile", **PROFILE)

        logind = run.started(FakeLogind(home))
        env["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=20)
        run_cases(driver, run.results, sim, image, logind, lambda: run.started(SimDongle(opts.sim, hid)))
    return run_script(body, "tamri-e2e-dongle-")


def run_cases(driver, results, sim, image, logind, plug_in):
    """`plug_in` starts another simulated dongle on the HID folder (the same dongle, plugged
    in again)."""
    def attached():
        listed = None
        deadline = time.monotonic() + scaled(20)
        while time.monotonic() < deadline:
            status, listed = driver.invoke("list_dongles")
            if status == "ok" and listed and listed[0].get("firmware") is not None:
                break
            time.sleep(0.2)
        expect([d["deviceId"] for d in listed or []], [DEVICE_ID], "attached dongles")
    results.check("the simulated dongle is attached", attached)

    def check():
        expect(driver.invoke("dongle_check_firmware", {"device_id": DEVICE_ID}),
               ("ok", {"current": "3.7", "latest": "3.8", "decision": "update", "source": "bucket"}),
               "dongle_check_firmware")
    results.check("the check against the object store offers the signed release", check)

    listen = """
        window.__events = [];
        const listening = ['dongle_upgrade://state', 'dongle_upgrade://phase', 'dongle://attached'].map(
          (name) => window.__TAMRI__.listen(name, (e) => window.__events.push([e.event, e.payload])));"""

    def start_from_page(listening_script):
        """The update started as a user starts it, from the dongle's view in the page, once
        `listening_script` listens to what the test follows (its promises in `listening`)."""
        # A page that asked to close (in a case before) has no web storage until it is loaded anew.
        if not driver.execute("return !!window.localStorage"):
            driver.reload()
        driver.reload("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1')")
        # Each button is clicked in the same script that finds it shown and enabled: the page
        # may still be drawing, and what a separate look found can be gone at the click.
        for css in ("[data-testid=dongle-card-settings], [data-testid=dongle-card-open]", "[data-testid=dongle-firmware]",
                    "[data-testid=dongle-update-start]"):
            clicked = driver.wait_for(f"const e = document.querySelector({css!r});"
                                      " if (!e || e.disabled || !window.__TAMRI__) return false;"
                                      + (listening_script + " Promise.all(listening).then(() => e.click());"
                                         if css.endswith("-start]") else " e.click();") + " return true;", timeout=30)
            expect(clicked, True, f"{css} shown and clicked")

    def final_state():
        """The update's outcome: the first state past "running" (the listeners of the earlier
        case record every event too)."""
        return driver.wait_for("const s = window.__events.find((e) => e[0] === 'dongle_upgrade://state' &&"
                               " e[1].state !== 'running'); return s ? s[1] : null;", timeout=UPDATE_WAIT + 30)

    def attached_again():
        """Waits until the program has attached the dongle again after the update ended: a check
        the page starts before then may count for the dongle as it was during the update."""
        expect(driver.wait_for("const i = window.__events.findIndex((e) => e[0] === 'dongle_upgrade://state'"
                               " && e[1].state !== 'running');"
                               " return i >= 0 && window.__events.slice(i).some((e) => e[0] === 'dongle://attached');",
                               timeout=30), True, "the dongle attached again after the update")

    def unanswered_sync():
        sim.command(cmd="update_profile", fault_step="sync", fault="silence")
        start_from_page(listen)
        expect(driver.wait_for("return window.__events.some((e) => e[1].phase === 'connecting')", timeout=30), True,
               "the connecting phase")
        expect(final_state(), {"state": "failed", "reason": "link_timeout"}, "final state")
        expect(driver.wait_for("return document.querySelector('[data-testid=dongle-update]').dataset.stage === 'failed'",
                               10), True, "the update view shows the failure")
        attached_again()
    results.check("a dongle that never answers the sync request: the update fails after its wait", unanswered_sync)

    def close_dialog(cancel_usable):
        """Once a close of the window was refused: its dialog, opened on Continue update, with
        Cancel update usable or not; Tab and Enter there, as a user reaches for Cancel (the
        dialog keeps the keyboard within it)."""
        shown = driver.wait_for("const c = document.querySelector('[data-testid=close-cancel]');"
                                " return document.activeElement?.dataset.testid === 'close-continue' && c"
                                " && [!c.disabled, document.querySelector('[data-testid=dongle-update-status]').textContent.trim()];",
                                timeout=10)
        expect(shown and shown[0], cancel_usable, f"Cancel update usable in the close dialog (the update view: {shown})")
        press_keys(driver, TAB)
        press_keys(driver, ENTER)
        expect(driver.wait_for("return !document.querySelector('[data-testid=close-blocked]')", timeout=10), True,
               "the close dialog closed")
        return shown[1]

    def cancel_while_transferring():
        # The dongle leaves the first data request unanswered: the update waits while sending.
        sim.command(cmd="update_profile", fault_step="data_request", fault="silence")
        start_from_page(listen)
        expect(driver.wait_for("return window.__events.some((e) => e[1].phase === 'transferring')", timeout=30), True,
               "the transferring phase")
        driver.execute("window.close(); return 1;")
        expect(close_dialog(True), "Sending the firmware…", "the update view's phase")
        expect(final_state(), {"state": "failed", "reason": "user_aborted"}, "final state")
        expect(driver.wait_for("return document.querySelector('[data-testid=dongle-update]').dataset.stage === 'failed'",
                               10), True, "the update view shows the cancelled update")
        attached_again()
    results.check("closing the window while the firmware is sent: Cancel update in the close dialog aborts the update",
                  cancel_while_transferring)
    sim.command(cmd="update_profile", **PROFILE)

    def update():
        # Started from the page: past the first run, the dongle's tab from discovery, then
        # its update view, whose stage and firmware line are noted whenever either changes.
        # The update starts once the test listens to its events.
        listening_script = """
            window.__events = []; window.__blocked = 0;
            const listening = ['dongle_upgrade://state', 'dongle_upgrade://phase', 'dongle_upgrade://progress'].map(
              (name) => window.__TAMRI__.listen(name, (e) => window.__events.push([e.event, e.payload])));
            listening.push(window.__TAMRI__.listen('upgrade://close-blocked', () => window.__blocked++));
            const view = document.querySelector('[data-testid=dongle-update]');
            const note = () => {
              const seen = [view.dataset.stage, view.querySelector('[data-testid=dongle-update-firmware]').textContent.trim()];
              const last = window.__lines.at(-1);
              if (!last || last[0] !== seen[0] || last[1] !== seen[1]) window.__lines.push(seen);
            };
            window.__lines = [];
            note();
            new MutationObserver(note).observe(view, { attributes: true, subtree: true, characterData: true, childList: true });"""
        start_from_page(listening_script)
        rebooting = driver.wait_for("return window.__events.some((e) => e[1].phase === 'rebooting')", timeout=60)
        expect(rebooting, True, "the rebooting phase")
        expect("dongle firmware update" in logind.inhibitors(), True, "a sleep inhibitor held during the update")
        driver.execute("window.close(); return 1;")
        expect(driver.wait_for("return window.__blocked > 0", timeout=10), True, "close-blocked event")
        # The dialog's Cancel waits while the dongle restarts, as the update view's own does (an
        # abort would leave it half updated): the keys that would reach it keep the update.
        expect(close_dialog(False), "Restarting…", "the update view's phase")
        state = driver.wait_for("const s = window.__events.filter((e) => e[0] === 'dongle_upgrade://state');"
                                " return s.length > 1 ? s[s.length - 1][1] : null;", timeout=90)
        expect(state, {"state": "completed"}, "final state")
        events = driver.execute("return window.__events;")
        order = []
        for name, payload in events:
            short = name.split("://")[1]
            value = payload.get("state") or payload.get("phase") or "progress"
            if not order or order[-1] != (short, value):
                order.append((short, value))
        expect(order, [("state", "running"), ("phase", "preparing"), ("phase", "connecting"),
                       ("phase", "transferring"), ("progress", "progress"), ("phase", "validating"),
                       ("phase", "rebooting"), ("phase", "committing"), ("state", "completed")], "event order")
        last = [p for n, p in events if n.endswith("progress")][-1]
        expect(last, {"sent": len(image), "total": len(image)}, "last progress")
        record = sim.command(cmd="update_record")
        expect(record["committed"], True, "the dongle committed")
        expect(bytes.fromhex(record["image"]) == image, True, "the dongle holds the image unchanged")
        expect(record["reboots"], 1, "reboots")
        deadline = time.monotonic() + scaled(10)
        while "dongle firmware update" in logind.inhibitors() and time.monotonic() < deadline:
            time.sleep(0.1)
        expect("dongle firmware update" in logind.inhibitors(), False, "the sleep inhibitor released after")
        # The view names the firmware the dongle reports, in every stage: before the update the
        # old one, once done what the dongle reports when the program has attached it again
        # (its patch level too), not the version the check offered.
        done_line = driver.wait_for("const v = document.querySelector('[data-testid=dongle-update]');"
                                    " return v.dataset.stage === 'done' && v.querySelector("
                                    "'[data-testid=dongle-update-firmware]').textContent.trim() === 'Zorpel Dongle · 3.8.2';",
                                    timeout=20)
        lines = driver.execute("return window.__lines;")
        expect(done_line, True, f"the firmware line once the dongle is back (the view showed {lines})")
        expect(lines[0], ["checked", "Zorpel Dongle · 3.7"], "the firmware line before the update")
        driver.execute("document.querySelector('[data-testid=dongle-update] .actions .btn').click(); return 1;")
        expect(driver.wait_for("return document.querySelector('[data-testid=dongle-fw]')?.textContent.trim() ?? null",
                               timeout=10), "3.8.2", "the tab's card after the update view")
        expect(driver.execute("return document.title") != "", True, "window still open")
    results.check("the update runs through the reboot to completed, awake and with closing refused meanwhile (the "
                  "close dialog unable to cancel it)", update)

    def read_back():
        # The dongle's exact version now, 3.8.2: past the manifest's one release, so nothing to
        # offer (a dongle that comes back at the release itself is up to date: e2e_dongle_page).
        expect(driver.invoke("dongle_check_firmware", {"device_id": DEVICE_ID}),
               ("ok", {"current": "3.8.2", "latest": "3.8", "decision": "not_updatable", "reason": "unknown_version",
                       "source": "bucket"}),
               "a new check")
    results.check("a new check reads the new version back to its patch level", read_back)

    sims = [sim]
    refused = []  # what the dongles unplugged before did not take

    def plugged_in_again(profile):
        """The dongle unplugged and plugged in again at 3.7, with the update profile given,
        checked again and its update started by the page's commands, with the dongle's
        events recorded from then on."""
        refused.extend(sims[-1].command(cmd="refusals")["refusals"])
        sims[-1].command(cmd="unplug")
        sims[-1].stop()
        deadline = time.monotonic() + scaled(20)
        while driver.invoke("list_dongles") != ("ok", []):
            if time.monotonic() > deadline:
                raise AssertionError("the unplugged dongle is still listed")
            time.sleep(0.2)
        sims.append(plug_in())
        sims[-1].command(cmd="version", major=3, minor=7)
        sims[-1].command(cmd="update_profile", **profile)
        deadline = time.monotonic() + scaled(20)
        while True:
            status, listed = driver.invoke("list_dongles")
            if status == "ok" and listed and (listed[0].get("firmware") or {}).get("minor") == 7:
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"the dongle plugged in again was not listed at 3.7: {listed}")
            time.sleep(0.2)
        expect(driver.invoke("dongle_check_firmware", {"device_id": DEVICE_ID})[1]["decision"], "update", "a new check")
        driver.execute_async("const done = arguments[arguments.length - 1];" + listen +
                             " Promise.all(listening).then(() => done(1));")
        expect(driver.invoke("dongle_start_upgrade", {"device_id": DEVICE_ID}), ("ok", None), "dongle_start_upgrade")

    def abort_while_rebooting():
        plugged_in_again({"reboot_ms": int(scaled(4) * 1000)})
        expect(driver.wait_for("return window.__events.some((e) => e[1].phase === 'rebooting')", timeout=60), True,
               "the rebooting phase")
        expect(driver.invoke("dongle_abort_upgrade"), ("ok", None), "dongle_abort_upgrade")
        expect(final_state(), {"state": "failed", "reason": "user_aborted"}, "final state")
        attached = driver.wait_for("const a = window.__events.filter((e) => e[0] === 'dongle://attached');"
                                   " return a.length ? a[a.length - 1][1].deviceId : null;", timeout=30)
        expect(attached, DEVICE_ID, "the dongle attached again once back from its reboot")
        expect([d["deviceId"] for d in driver.invoke("list_dongles")[1]], [DEVICE_ID], "attached dongles")
    results.check("an update aborted while the dongle reboots: the dongle is attached again afterwards",
                  abort_while_rebooting)

    results.check("the dongle took every report the program sent",
                  lambda: expect(refused + sims[-1].command(cmd="refusals")["refusals"], [], "refusals"))


if __name__ == "__main__":
    sys.exit(main())
