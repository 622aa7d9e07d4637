#!/usr/bin/env python3
"""End to end: a headset behind the USB dongle through the real program. The dongle is the
simulated-dongle program serving the test build's HID folder, with a simulated headset
behind its tunnel; the page connects "dongle:" and the dongle's address, receives the
headset's snapshot, reads the headset again through the tunnel, and disconnects, which
closes the tunnel's session; a route to the headset that the dongle changed meanwhile then
reaches the dongle's record, also after a connection shorter than one look of the
program's dongle watcher. WebKitWebDriver drives the window under Xvfb."""

import os
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "commands"))
from run_e2e import (expect, log_text, parse_options, remove_scratch, run_script, scaled, start_xvfb,  # noqa: E402
                     stop_xvfb)
from ui_e2e import App  # noqa: E402
from e2e_dongle import SimDongle  # noqa: E402
from e2e_features import Page  # noqa: E402


class DongleHeadsetBench:
    """The real program's window, a private Xvfb and the simulated-dongle program on the
    test build's HID folder, with a simulated headset behind its tunnel. `extra_env` adds
    to the program's environment (a test HTTPS server's URL map, say); `scratch` is a
    private folder that the bench removes when it ends; `route` is the dongle's link to the
    headset (1 Classic, 2 LE Audio) and `upgrade` whether the dongle lets the host update it."""

    def __init__(self, opts, scratch, extra_env=None, headset_profile=None, route=1, upgrade=True):
        hidraw = os.path.join(scratch, "hidraw")
        os.makedirs(hidraw)
        # No system bus: Bluetooth discovery fails quietly, and nothing reaches the machine's own.
        extra = {"TAMRI_TEST_HIDRAW_DIR": hidraw,
                 "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={os.path.join(scratch, 'no-bus')}"}
        extra.update(extra_env or {})
        self.scratch = scratch
        self.xvfb = self.app = self.dongle = None
        try:
            # The dongle carries its headset before the program first reads it.
            self.dongle = SimDongle(opts.sim, hidraw)
            profile = {"battery": 70} if headset_profile is None else headset_profile
            expect(self.dongle.control({"cmd": "headset", "profile": profile, "route": route}), {"ok": True},
                   "headset")
            if not upgrade:  # the dongle does not let the host update its headset
                expect(self.dongle.control({"cmd": "target", "route": route, "upgrade": False}), {"ok": True},
                       "target")
            self.xvfb, display = start_xvfb()
            self.app = App(opts, display, extra_env=extra)
            self.driver = self.app.driver
        except BaseException:
            self.stop()
            raise

    def stop(self):
        keep = bool(os.environ.get("TAMRI_E2E_KEEP"))
        if self.app:
            if keep:
                print(f"kept {self.app.home}")
            self.app.close(keep_home=keep)
        if self.dongle:
            self.dongle.stop()
        if self.xvfb:
            stop_xvfb(self.xvfb)
        self.xvfb = self.app = self.dongle = None
        remove_scratch(self.scratch)

    def log_text(self):
        """The program's log so far."""
        return log_text(os.path.join(self.app.home, "data"))

    def first_run(self):
        """Chooses English and accepts the terms: the page is on its discovery step."""
        self.app.first_run()


def live_dongle_route(page, timeout=20):
    """The device id ("dongle:" and the dongle's address) of the first live dongle listed."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        status, listed = page.call("list_dongles")
        if status == "ok" and listed and listed[0].get("live"):
            return "dongle:" + listed[0]["deviceId"]
        if time.monotonic() > deadline:
            raise AssertionError(f"no live dongle listed: {listed!r}")
        time.sleep(0.1)


def main():
    opts = parse_options(("--sim", "the simulated-dongle program"))

    def body(run):
        bench = run.started(DongleHeadsetBench(opts, tempfile.mkdtemp(prefix="tamri-e2e-dongle-headset-")))
        run_cases(bench, run.results)
    return run_script(body)


def run_cases(bench, results):
    bench.first_run()
    dongle = bench.dongle
    page = Page(bench.app.driver)
    state = {}

    def connect():
        state["id"] = live_dongle_route(page)
        since = page.mark()
        status, answer = page.call("connect", {"device_id": state["id"], "device_name": "Office QMX70.2"})
        expect(status, "ok", f"connect {answer!r}")
        snap = page.wait_event(since, lambda n, p: n == "device://snapshot" and p.get("deviceId") == state["id"],
                               "the headset's snapshot on the page", timeout=20)
        expect(snap["model"], "QMX70.2", "the snapshot's model")
        expect(page.snapshot()["state"]["battery"]["percent"], 70, "the battery read through the tunnel")
        expect(dongle.control({"cmd": "tunnel"})["open"], 1, "OPENs at the dongle")
    results.check('connect "dongle:" and the dongle\'s address reaches ready; the page gets the snapshot', connect)

    def feature_round_trip():
        before = dongle.control({"cmd": "tunnel"})["data_reports"]
        page.ok("refresh_device")
        expect(page.snapshot()["deviceId"], state["id"], "the snapshot after a refresh")
        if dongle.control({"cmd": "tunnel"})["data_reports"] <= before:
            raise AssertionError("the refresh sent nothing through the tunnel")
    results.check("a headset command goes through the tunnel and back", feature_round_trip)

    def disconnect():
        # Meanwhile the dongle has moved the headset to LE Audio (seen after the disconnect).
        wait_control_target(page, lambda t: t and t.get("route") == "classic", "the Classic route while connected")
        expect(dongle.control({"cmd": "target", "route": 2, "upgrade": True}), {"ok": True}, "target on LE")
        page.ok("disconnect")
        deadline = time.monotonic() + scaled(10)
        while dongle.control({"cmd": "tunnel"})["close"] < 1:
            if time.monotonic() > deadline:
                raise AssertionError("no CLOSE at the dongle")
            time.sleep(0.05)
        page.refused("get_device_snapshot", None, {"code": "not_connected", "detail": None})
        expect(dongle.control({"cmd": "tunnel"})["violations"], [], "frame rule violations")
        expect(dongle.control({"cmd": "refusals"})["refusals"], [], "reports the dongle refused")
        expect(dongle.control({"cmd": "headset_refusals"})["refusals"], [], "requests the headset refused")
    results.check("disconnect closes the tunnel's session", disconnect)

    def target_changes_after_disconnect():
        # The dongle moved the headset to LE Audio while it was connected through the
        # dongle; once the route has closed, the program's record of the dongle says so.
        wait_control_target(page, lambda t: t and t.get("route") == "le", "the LE route in the dongle's live record")
        # So too when the connection lasted less than one look of the program's dongle
        # watcher: the route opened and closed between two of them.
        status, answer = page.call("connect", {"device_id": state["id"], "device_name": "Office QMX70.2"})
        expect(status, "ok", f"connect again {answer!r}")
        expect(dongle.control({"cmd": "target", "route": 1, "upgrade": True}), {"ok": True}, "target on Classic")
        page.ok("disconnect")
        wait_control_target(page, lambda t: t and t.get("route") == "classic",
                            "the Classic route after a short connection")
    results.check("a target that changed while the headset was connected shows after the disconnect",
                  target_changes_after_disconnect)


def control_target(page):
    """The control target in the first listed dongle's live record, or None."""
    status, listed = page.call("list_dongles")
    return (listed[0].get("live") or {}).get("controlTarget") if status == "ok" and listed else None


def wait_control_target(page, test, what, timeout=30):
    """Waits (`timeout` seconds, scaled) until the first listed dongle's live record carries
    a control target that passes `test`; returns it."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        target = control_target(page)
        if test(target):
            return target
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: {target!r}")
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main())
