#!/usr/bin/env python3
"""End to end: a headset behind the USB dongle through the real program. The dongle is the
simulated-dongle program serving the test build's HID folder, with a simulated headset
behind its tunnel; the page connects "dongle:" and the dongle's address, receives the
headset's snapshot, reads the headset again through the tunnel, and disconnects, which
closes the tunnel's session. WebKitWebDriver drives the window under Xvfb."""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "commands"))
from run_e2e import Results, click_element, expect, start_xvfb  # noqa: E402
from ui_e2e import App  # noqa: E402
from e2e_dongle import SimDongle  # noqa: E402
from e2e_features import Page  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the test-seam build of the program")
    parser.add_argument("--sim", required=True, help="the simulated-dongle program")
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)

    scratch = tempfile.mkdtemp(prefix="tamri-e2e-dongle-headset-")
    hidraw = os.path.join(scratch, "hidraw")
    os.makedirs(hidraw)
    # No system bus: Bluetooth discovery fails quietly, and nothing reaches the machine's own.
    extra = {"TAMRI_TEST_HIDRAW_DIR": hidraw,
             "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={os.path.join(scratch, 'no-bus')}"}
    results = Results()
    xvfb = app = dongle = None
    try:
        xvfb, display = start_xvfb()
        app = App(opts, display, extra_env=extra)
        dongle = SimDongle(opts.sim, hidraw)
        expect(dongle.control({"cmd": "headset", "profile": {"battery": 70}, "route": 1}), {"ok": True}, "headset")
        run_cases(app, results, dongle)
    except Exception as e:
        results.failed += 1
        print(f"FAIL harness: {e}")
    finally:
        if app:
            app.close()
        if dongle:
            dongle.stop()
        if xvfb:
            xvfb.terminate()
            xvfb.wait(10)
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"{results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 and results.passed > 0 else 1


def run_cases(app, results, dongle):
    driver = app.driver
    app.wait_step("language")
    click_element(driver, "[data-locale=en]")
    click_element(driver, "[data-testid=language-confirm]")
    app.wait_step("eula")
    click_element(driver, "[data-testid=eula-agree]")
    click_element(driver, "[data-testid=eula-continue]")
    app.wait_step("discovery")
    page = Page(driver)
    state = {}

    def connect():
        deadline = time.monotonic() + 20
        while True:
            status, listed = page.call("list_dongles")
            if status == "ok" and listed and listed[0].get("live"):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"no live dongle listed: {listed!r}")
            time.sleep(0.1)
        state["id"] = "dongle:" + listed[0]["deviceId"]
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
        page.ok("disconnect")
        deadline = time.monotonic() + 10
        while dongle.control({"cmd": "tunnel"})["close"] < 1:
            if time.monotonic() > deadline:
                raise AssertionError("no CLOSE at the dongle")
            time.sleep(0.05)
        page.refused("get_device_snapshot", None, {"code": "not_connected", "detail": None})
        expect(dongle.control({"cmd": "tunnel"})["violations"], [], "frame rule violations")
    results.check("disconnect closes the tunnel's session", disconnect)


if __name__ == "__main__":
    sys.exit(main())
