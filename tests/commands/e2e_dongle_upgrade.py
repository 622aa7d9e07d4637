#!/usr/bin/env python3
"""End to end: the real program updates the firmware of a headset behind the USB dongle,
used through its window as a user does. The dongle is the simulated-dongle program on the
test build's HID folder, carrying a simulated headset that takes the update (data
requests, validation, a reboot behind the dongle, the commit); the catalogue is the test
HTTPS server program with its own CA, reached through the test-seam origin map, its image
signed with the build's throw-away key. The user connects the dongle's headset from the
discovery step, accepts the page's offer of the newer version, is advised to use Classic and
updates over LE Audio all the same, and starts the install; the
image goes through the tunnel's stream mode, the lease is taken again on the tunnel opened
after the reboot, and the simulated headset reports the whole image committed unchanged.
WebKitWebDriver drives the window under Xvfb."""

import os
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "dongle"))
sys.path.insert(0, HERE)
from run_e2e import expect, parse_options, run_script, scaled, stop_https_server, wait_until  # noqa: E402
from e2e_dongle_headset import DongleHeadsetBench, control_target, live_dongle_route  # noqa: E402
from e2e_features import Page  # noqa: E402
from e2e_headset_views import View  # noqa: E402
from e2e_upgrade import (expect_close_refused, expect_completed_road, headset_script, start_catalogue,  # noqa: E402
                         start_when_ready, upgrade_events, upgrade_file, wait_inactive, wait_upgrade_end,
                         watch_upgrade_events)

DEVICE_NAME = "QMX70.2"  # the dongle's peer record names its headset so


def main():
    opts = parse_options(("--sim", "the simulated-dongle program"), ("--https", "the test HTTPS server program"),
                         ("--keys", "the test build's firmware signing keys"))

    def body(run):
        scratch = tempfile.mkdtemp(prefix="tamri-e2e-dongle-upgrade-")
        # Large enough for several stream batches at the headset's data request size.
        image = upgrade_file(24000, 5)
        env = {}
        catalogue = start_catalogue(opts.https, scratch, opts.keys, image, env)
        run.on_end(stop_https_server, catalogue)
        # Over LE Audio the headset's reboot takes the dongle's lease with it.
        bench = run.started(DongleHeadsetBench(opts, scratch, extra_env=env, headset_profile={"battery": 70},
                                               route=2))
        run_cases(bench, run.results, image)
    return run_script(body)


def run_cases(bench, results, image):
    bench.first_run()
    dongle, driver = bench.dongle, bench.app.driver
    view = View(bench)
    page = Page(driver)
    watch_upgrade_events(driver, answer_questions=False)  # the page's own dialogs answer
    # The dongle's live records as the page receives them: its control target's route
    # arrives a moment after the headset has connected.
    driver.execute("""
        window.__route = null;
        window.__TAMRI__.listen('dongle://live', (e) => { window.__route = e.payload?.controlTarget?.route ?? null; });
        return 1;""")
    # A target read before the listener came (while the page started) is in the dongle's
    # current record; a live record heard since wins.
    target = control_target(page)
    if target:
        driver.execute("if (window.__route === null) window.__route = arguments[0]; return 1;", target.get("route"))
    state = {}

    def tunnel():
        return dongle.control({"cmd": "tunnel"})

    def connect():
        state["id"] = live_dongle_route(page)
        card = f'[data-testid=device-card][data-device-id="{state["id"]}"]'
        view.wait_for_element(f"{card} [data-testid=device-connect]")
        expect(view.text(f"{card} .name"), DEVICE_NAME, "the card's name")
        view.click(f"{card} [data-testid=device-connect]")
        view.wait("return document.querySelector('[role=tabpanel]')?.dataset.tab === 'lab'"
                  " && !!document.querySelector('[data-testid=view-lab]')", "the Lab tab")
        view.wait("return document.querySelector('[data-testid=headset-battery]')?.textContent.trim() === '70 %'",
                  "the battery read through the tunnel")
        expect(tunnel()["open"], 1, "OPENs at the dongle")
    results.check("the dongle's headset connects from its card on the discovery step", connect)

    def check():
        status, answer = page.call("check_firmware")
        expect(status, "ok", f"check_firmware {answer!r}")
        expect(answer["update_available"], True, "update available")
        expect(answer["current_version"], "3.4.0", "the version read through the tunnel")
        expect([b["id"] for b in answer["branches"]], ["stable"], "branches")
    results.check("check_firmware reads the signed catalogue for the headset behind the dongle", check)

    def update():
        # The headset stays down after its reboot for longer than the program waits before
        # it first looks for it again, so the dongle first shows no headset.
        line = dict(headset_script(bench.scratch, image, request_size=4000, reboot_ms=12000), cmd="headset_upgrade")
        expect(dongle.control(line), {"ok": True}, "headset scripted")
        before = tunnel()
        driver.execute("window.__up = []; return 1;")
        # The page offers the newer version once it has checked; the user accepts, is
        # advised that Classic would be better than the dongle's LE Audio link and chooses to
        # update over LE Audio all the same, reads the preparation and starts the install.
        view.wait_for_element("[data-testid=fw-notice]")
        # The advice rests on the route of the dongle's control target: the page must have it.
        view.wait("return window.__route === 'le'", "the dongle's LE route on the page")
        view.click("[data-testid=fw-notice] .btn.primary")
        view.click("[data-testid=dongle-le] [data-testid=dongle-le-over-le]")
        view.click("[data-testid=fw-start]")
        view.wait_for_element("[data-testid=view-updating]")
        # Meanwhile the window refuses to close and says why, while the image goes and
        # while the program waits for the rebooted headset; the user goes on waiting.
        view.wait("return window.__up.length > 0", "the update's first event")
        expect_close_refused(driver)
        view.click("[data-testid=close-continue]")
        view.wait("return window.__up.some(([n, p]) => n === 'phase' && p.stage === 'reconnecting')",
                  "the reconnect after the reboot", timeout=30)
        expect_close_refused(driver)
        view.click("[data-testid=close-continue]")
        view.wait_for_element("[data-testid=view-complete]", timeout=90)
        seen = upgrade_events(driver)
        expect_completed_road(seen)
        record = dongle.control({"cmd": "headset_upgrade_record"})
        expect(record["committed_whole"], True, f"the headset committed the whole image {record!r}")
        expect(record["reboots"], 1, "one reboot")
        expect(record["data_errors"], [], "DATA faults at the headset")
        after = tunnel()
        # After the reboot the tunnel was opened again once the headset was back on the
        # dongle, the lease taken again on it and the stream opted in again; the image went
        # in batches.
        expect(after["open"] - before["open"], 1, "OPENs after the reboot")
        expect(after["begin"] - before["begin"], 2, "leases taken (before and after the reboot)")
        expect(after["stream_v2"] - before["stream_v2"], 2, "stream opt-ins")
        if after["batch"] - before["batch"] < 2:
            raise AssertionError(f"the image did not go in batches: {after!r}")
        expect(after["violations"], [], "frame rule violations")
        expect(dongle.control({"cmd": "refusals"})["refusals"], [], "reports the dongle refused")
        expect(dongle.control({"cmd": "headset_refusals"})["refusals"], [], "requests the headset refused")
        # The log is written behind the program's work.
        for line in ("dongle: the LE upgrade lease went with the headset's link",
                     "dongle: headset-upgrade lease taken again on a new link"):
            wait_until(lambda: line in bench.log_text(), f"in the program's log: {line!r}", timeout=10)
        wait_inactive(driver)
        view.click("[data-testid=update-done]")
        view.wait("return document.querySelector('[role=tabpanel]')?.dataset.tab === 'lab'", "back on the Lab tab")
    results.check("the offered branch installs through the dongle's stream mode, the headset's reboot and "
                  "the lease taken again, to completed; the window refuses to close meanwhile", update)

    def lease_ended():
        deadline = time.monotonic() + scaled(10)
        while tunnel()["end"] < 1:
            if time.monotonic() > deadline:
                raise AssertionError(f"no END of the lease at the dongle: {tunnel()!r}")
            time.sleep(0.05)
    results.check("the lease is given back when the update is over", lease_ended)

    def failing_stream():
        # A staged file whose one stream batch fails at the dongle (its BATCH_DONE reports
        # a failure), and after the headset's reboot the dongle offers no stream: the stream
        # closes its session, the program reconnects, and the headset, which has the whole
        # image, goes on; the commit goes without a stream. The page sees one reconnect more
        # and then the update complete.
        small = upgrade_file(3000, 11)
        status, staged = driver.invoke("stage_firmware_file", raw_bytes=list(small))
        expect(status, "ok", f"stage answer {staged!r}")
        line = dict(headset_script(bench.scratch, small, request_size=4000, reboot_ms=300), cmd="headset_upgrade")
        expect(dongle.control(line), {"ok": True}, "headset scripted")
        expect(dongle.control({"cmd": "tunnel_faults", "done_result": 1, "no_stream_after_next_reboot": True}),
               {"ok": True}, "stream faults")
        driver.execute("window.__up = []; return 1;")
        # The session handshakes again after the last update before it lends its link.
        expect(start_when_ready(driver, "file"), ("ok", None), "start_upgrade")
        seen = wait_upgrade_end(driver, timeout=120)
        expect(seen[-1], ["state", {"state": "completed"}], f"the update's end {seen[-3:]!r}")
        if any(n == "error" for n, _ in seen):
            raise AssertionError(f"an error event: {seen!r}")
        stages = [p["stage"] for n, p in seen if n == "phase"]
        expect(stages, ["reconnecting", "rebooting", "reconnecting", "committing", "committing"], "phases")
        record = dongle.control({"cmd": "headset_upgrade_record"})
        expect(record["committed_whole"], True, f"the headset committed the whole file {record!r}")
        log = bench.log_text()
        for line in ("dongle stream: batch did not complete; closing the session",
                     "the last upgrade batch did not complete",
                     "no stream on the new link"):
            if line not in log:
                raise AssertionError(f"not in the program's log: {line!r}")
        expect(dongle.control({"cmd": "tunnel_faults"}), {"ok": True}, "faults cleared")
        expect(tunnel()["violations"], [], "frame rule violations")
        wait_inactive(driver)
    results.check("an update whose stream batch fails at the dongle and whose link after the reboot has no "
                  "stream reconnects and still completes", failing_stream)


if __name__ == "__main__":
    sys.exit(main())
