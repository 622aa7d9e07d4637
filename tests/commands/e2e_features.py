#!/usr/bin/env python3
"""End to end: the headset feature commands through the real program's window, against the
simulated-headset program on the test build's RFCOMM socket folder. One start-up of the
program serves every family: each flow checks the answer the page gets, the exact bytes the
headset received, the headset's report reaching the page as "device://update" (or a new
snapshot), and what the headset answers when the program reads its state back."""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import expect, scaled, wait_until  # noqa: E402
from e2e_connection import DEVICE_ID, DEVICE_NAME, invoke_text, run_with_bench  # noqa: E402

BROADCAST_CODE = "quiet-hall-2718"  # 15 bytes
LONG_CODE = "k" * 17
PREVIEW_MISSING = ("invalid args `preview` for command `prompt_volume_set`: "
                   "command prompt_volume_set missing required key preview")


def padded(code):
    """A broadcast code as the headset receives it: its UTF-8 bytes, zeros up to 16."""
    raw = list(code.encode())
    return raw + [0] * (16 - len(raw))


def error(code, detail=None):
    return {"code": code, "detail": detail}


def invalid(detail):
    return error("invalid_argument", detail)


class Page:
    """The page side: commands through the bridge and every event the page received."""

    def __init__(self, driver):
        self.driver = driver
        driver.execute("""
            window.__events = [];
            for (const name of ['session://status', 'device://snapshot', 'device://update'])
              window.__TAMRI__.listen(name, (e) => window.__events.push([name, e.payload]));
            return 1;""")
        self.errors = 0
        self.headset = None

    def call(self, name, args=None):
        status, value = invoke_text(self.driver, name, args)
        if status == "err" and isinstance(value, dict):
            self.errors += 1  # an error record, not a text of the bridge
        return status, value

    def ok(self, name, args=None, wanted=None):
        answer = self.call(name, args)
        expect(answer, ("ok", wanted), f"{name} {args!r}")

    def refused(self, name, args, wanted):
        expect(self.call(name, args), ("err", wanted), f"{name} {args!r}")

    def mark(self):
        return self.driver.execute("return window.__events.length")

    def events(self, since=0):
        return (self.driver.execute("return window.__events") or [])[since:]

    def wait_event(self, since, test, what, timeout=10):
        """The first event after `since` for which test(name, payload) holds."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            for name, payload in self.events(since):
                if test(name, payload):
                    return payload
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not seen in {self.events(since)!r}"[:1500])
            time.sleep(0.1)

    def wait_update(self, since, kind, check, what, timeout=10):
        return self.wait_event(since, lambda n, p: n == "device://update" and p.get("type") == kind and check(p["data"]),
                               what, timeout)["data"]

    def snapshot(self):
        status, value = self.call("get_device_snapshot")
        expect(status, "ok", f"get_device_snapshot {value!r}")
        return value

    def reread(self):
        """The program reads the headset's state again; the snapshot it then holds. The
        reads are taken off the headset's log."""
        self.ok("refresh_device")
        if self.headset:
            self.headset.new_requests()
        return self.snapshot()["state"]


class Headset:
    """What the simulated headset received since the last look."""

    def __init__(self, sim):
        self.sim = sim
        self.seen = len(sim.frames())

    def new_requests(self, polls=False):
        """The requests since the last look; the live-polling statistics reads only when asked."""
        frames = self.sim.frames()
        fresh = [(f["command"], f["payload"]) for f in frames[self.seen:]
                 if f["vendor"] == 0x001D and (polls or f["command"] != 0x1801)]
        self.seen = len(frames)
        return fresh

    def expect_sent(self, wanted, what):
        expect(self.new_requests(), wanted, f"requests the headset received: {what}")

    def wait_requests(self, test, what, timeout=10, settle=0.0):
        """The requests since the last look, once test(requests) holds (what a click sets
        off reaches the headset a moment later); with `settle`, once they have also stayed
        unchanged that long (seconds, scaled)."""
        got = []
        deadline = time.monotonic() + scaled(timeout)
        stable_since = time.monotonic()
        while True:
            fresh = self.new_requests()
            if fresh:
                got += fresh
                stable_since = time.monotonic()
            if test(got) and time.monotonic() - stable_since >= scaled(settle):
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not at the headset; it received {got!r}"[:1500])
            time.sleep(0.05)


def run_cases(bench, results):
    driver, sim = bench.driver, bench.sim
    ready = driver.wait_for("return document.readyState === 'complete' && !!window.__TAMRI__")
    if not ready:
        raise RuntimeError("the page did not load")
    page = Page(driver)

    def no_session():
        page.refused("get_device_snapshot", None, error("not_connected"))
        page.refused("anc_set_mode", {"mode": "off"}, error("not_connected"))
    results.check("without a session the feature commands answer not_connected", no_session)

    status, info = page.call("connect", {"device_id": DEVICE_ID, "device_name": DEVICE_NAME})
    if status != "ok":
        raise RuntimeError(f"connect: {info!r}")
    headset = page.headset = Headset(sim)

    def snapshot_polling_refresh():
        snap = page.snapshot()
        expect((snap["sessionId"], snap["deviceId"], snap["model"]), (1, DEVICE_ID, "QMX70.2"), "snapshot session")
        expect(snap["state"]["battery"]["percent"], 80, "battery the headset reported")
        expect(snap["state"]["name"], {"maxPrefixBytes": 16, "model": "QMX70.2", "prefix": "Anna's"}, "name record")
        # Live polling: the page gets the new snapshot, the statistics reads begin and
        # what the headset reports reaches the page.
        since = page.mark()
        try:
            page.ok("set_live_polling", {"enabled": True})
            page.wait_event(since, lambda n, p: n == "device://snapshot" and p["livePolling"] is True,
                            "a snapshot with live polling on")
            streaming = page.wait_update(since, "streaming", lambda d: d.get("codec") is not None, "polled statistics",
                                         timeout=15)
            expect(streaming["codec"], "aac", "the codec the headset reported")
            if not any(word == 0x1801 for word, _ in headset.new_requests(polls=True)):
                raise AssertionError("no statistics read reached the headset")
        finally:
            page.ok("set_live_polling", {"enabled": False})
        expect(page.snapshot()["livePolling"], False, "live polling after switching it off")
        headset.new_requests()
        # A refresh reads the headset again: a new battery level shows.
        expect(sim.control({"cmd": "override", "word": 0x1A01, "reply_payload": [0, 55]}), "ok", "battery override")
        since = page.mark()
        page.ok("refresh_device")
        page.wait_update(since, "battery", lambda d: d.get("percent") == 55, "the refreshed battery")
        expect(page.snapshot()["state"]["battery"]["percent"], 55, "the battery the snapshot holds")
        words = [word for word, _ in headset.new_requests()]
        for word in (0x0005, 0x1A01, 0x1000, 0x0A02, 0x3E00, 0x3E0D):
            if word not in words:
                raise AssertionError(f"refresh did not read 0x{word:04X}: {[hex(w) for w in words]}")
    results.check("snapshot, live polling and refresh show what the headset reports", snapshot_polling_refresh)

    def equaliser():
        headset.new_requests()
        # The user set first: the headset reports it selected, and the program reads its bands.
        since = page.mark()
        page.ok("eq_set_custom_enabled", {"enabled": True})
        first = headset.new_requests()
        expect(first[:1], [(0x0A03, [0x3F])], "the user set selected")
        page.wait_update(since, "eq", lambda d: d.get("selected") == 63 and len(d.get("bands") or []) == 10,
                         "the user set and its bands")
        # The bands read that the selection sets off: with the bands known from the start, the
        # update that shows the selection can come before the read goes out.
        if not any(word == 0x0A05 for word, _ in first):
            headset.wait_requests(lambda got: any(word == 0x0A05 for word, _ in got),
                                  "the bands read that came with the selection")
        page.ok("eq_set_gains", {"gains": [1.5, -7, 6]})
        sent = headset.new_requests()
        expect(sent[0], (0x0A06, [0, 2, 0x00, 0x5A, 0xFE, 0xD4, 0x01, 0x2C]), "the gains request")
        # The headset reports bands 0 to 2 changed; the program reads them again.
        deadline = time.monotonic() + scaled(10)
        while (0x0A05, [0, 2]) not in sent:
            if time.monotonic() > deadline:
                raise AssertionError(f"the changed bands were not read again: {sent}")
            time.sleep(0.1)
            sent += headset.new_requests()
        page.ok("eq_select_set", {"set": 2})
        expect(headset.new_requests()[0], (0x0A03, [2]), "the set selection")
        expect(page.reread()["eq"]["selected"], 2, "the set the headset reports")
        page.refused("eq_set_gains", {"gains": ["a"]}, invalid('gains[0]: "a" is not a number'))
        page.refused("eq_select_set", {"set": 300}, invalid("set: 300 is not an integer in the u8 range"))
        headset.expect_sent([], "after refused arguments")
    results.check("equaliser: gains and set reach the headset; bad arguments send nothing", equaliser)

    def noise_control():
        headset.new_requests()
        since = page.mark()
        page.ok("anc_set_mode", {"mode": "transparency"})
        # The reads that follow the switch may come after its answer.
        sent = headset.wait_requests(lambda s: len(s) >= 3, "the transparency requests")
        expect(sent[:3], [(0x1004, [2]), (0x1011, []), (0x1012, [])], "transparency requests")
        page.wait_update(since, "anc", lambda d: d.get("active") == "transparency", "anc update to transparency")
        since = page.mark()
        page.ok("anc_set_transparency_step", {"step": 4})
        expect(headset.new_requests()[:1], [(0x1013, [4])], "the step request")
        page.wait_update(since, "anc", lambda d: d.get("leakthroughStep") == 4, "anc update of the step")
        page.refused("anc_set_transparency_step", {"step": 6}, invalid("transparency step 6 outside 1..=5"))
        # The headset refuses to switch noise control off; its state stays.
        expect(sim.control({"cmd": "override", "word": 0x1001, "error_status": 5, "times": 1}), "ok", "override")
        page.refused("anc_set_mode", {"mode": "off"}, error("command_rejected", "invalid_parameter"))
        expect(headset.new_requests(), [(0x1001, [1, 0])], "the refused switch")
        anc = page.reread()["anc"]
        expect((anc["enabled"], anc["active"], anc["leakthroughStep"]), (True, "transparency", 4), "noise state read back")
    results.check("noise control: mode and transparency step reach the headset; a refusal keeps its state",
                  noise_control)

    def multipoint_prompt_volume():
        headset.new_requests()
        since = page.mark()
        page.ok("multipoint_set", {"enabled": True})
        expect(headset.new_requests()[:1], [(0x0E00, [1])], "multipoint request")
        page.wait_update(since, "multipoint", lambda d: d is True, "multipoint update")
        since = page.mark()
        page.ok("prompt_volume_set", {"volume_db": -12, "preview": False})
        expect(headset.new_requests()[:1], [(0x3E01, [0xF4, 0])], "prompt volume request")
        page.wait_update(since, "promptVolume", lambda d: d.get("currentDb") == -12, "prompt volume update")
        page.refused("prompt_volume_set", {"volume_db": -40, "preview": True},
                     invalid("prompt volume -40 dB outside -30..=-6"))
        page.refused("prompt_volume_set", {"volume_db": -12}, PREVIEW_MISSING)
        headset.expect_sent([], "after refused arguments")
        expect(page.reread()["promptVolume"]["currentDb"], -12, "prompt volume read back")
    results.check("multipoint and prompt volume reach the headset; out of range sends nothing",
                  multipoint_prompt_volume)

    def auracast():
        headset.new_requests()
        since = page.mark()
        page.ok("auracast_scan_start")
        expect(headset.new_requests()[:1], [(0x3E02, [20])], "scan request")
        found = page.wait_update(since, "auracast", lambda d: len(d.get("sources") or []) > 0, "a source found")
        source = found["sources"][0]
        expect((source["broadcastId"], source["name"]), (0x123456, "Hall"), "the source")
        since = page.mark()
        page.ok("auracast_join", {"source": source, "code": None})
        expect(headset.new_requests()[:1], [(0x3E04, [0x12, 0x34, 0x56, 1, 1, 1, 2, 3, 4, 5, 6])], "join request")
        page.wait_update(since, "auracast", lambda d: (d.get("status") or {}).get("state") == "codeRequired",
                         "the headset asks for a code")
        page.refused("auracast_set_code", {"code": LONG_CODE}, invalid("broadcast code is 17 UTF-8 bytes, max 16"))
        page.refused("auracast_set_code", {"code": ""}, invalid("broadcast code is empty"))
        headset.expect_sent([], "after refused codes")
        since = page.mark()
        page.ok("auracast_set_code", {"code": BROADCAST_CODE})
        expect(headset.new_requests()[:1], [(0x3E05, padded(BROADCAST_CODE))], "code request")
        page.wait_update(since, "auracast", lambda d: (d.get("status") or {}).get("state") == "streaming", "streaming")
        page.refused("auracast_join", {"source": dict(source, broadcastId=16777216), "code": BROADCAST_CODE},
                     invalid("broadcast id 0x1000000 does not fit in 24 bits"))
        since = page.mark()
        page.ok("auracast_leave")
        page.wait_update(since, "auracast", lambda d: (d.get("status") or {}).get("state") == "idle", "left")
        events = json.dumps(page.events())
        log = bench.log_text()
        for secret in (BROADCAST_CODE, LONG_CODE):
            if secret in events:
                raise AssertionError("a broadcast code reached the page in an event")
            if secret in log:
                raise AssertionError("a broadcast code is in the log file")
    results.check("Auracast: scan, join, code and leave; no broadcast code in events or the log", auracast)

    def name_and_resets():
        headset.new_requests()
        since = page.mark()
        page.ok("device_name_set_prefix", {"prefix": "  Blue  "})
        expect(headset.new_requests()[:1], [(0x3E0E, list(b"Blue"))], "rename request")
        page.wait_update(since, "nameChangeResult", lambda d: d.get("success") is True, "rename confirmed")
        expect(page.reread()["name"]["prefix"], "Blue", "name read back")
        page.refused("device_name_set_prefix", {"prefix": "x" * 17}, invalid("name prefix is 17 UTF-8 bytes, max 16"))
        # A reset the headset refuses changes nothing: the session stays.
        headset.new_requests()
        expect(sim.control({"cmd": "override", "word": 0x3E0B, "error_status": 1, "times": 1}), "ok", "override")
        page.refused("device_reset_pairings", None, error("command_rejected", "command_not_supported"))
        expect(headset.new_requests(), [(0x3E0B, [])], "the refused reset")
        expect(page.snapshot()["sessionId"], 1, "the session after a refused reset")
        # A factory reset: the headset drops the link in place of an answer; the session closes.
        expect(sim.control({"cmd": "override", "word": 0x3E0C, "drop_link": True, "times": 1}), "ok", "override")
        since = page.mark()
        page.ok("device_factory_reset")
        page.wait_event(since, lambda n, p: n == "session://status" and p["state"] == "closed", "status closed")
        page.refused("get_device_snapshot", None, error("not_connected"))
        # The log is written behind the program's work.
        wait_until(lambda: "user requested factory reset" in bench.log_text(), "the factory reset log line", timeout=10)
        expect(bench.log_text().count("user requested factory reset"), 1, "factory reset log lines")
    results.check("rename, a refused reset and a factory reset that ends the session", name_and_resets)

    def unanswered_reset():
        # A headset may carry a reset out without a word: the request's time (10 s) runs
        # out, and the link's loss comes later. That loss is the reset: the session closes
        # instead of reconnecting.
        status, info = page.call("connect", {"device_id": DEVICE_ID, "device_name": DEVICE_NAME})
        expect(status, "ok", f"connect again {info!r}")
        headset.new_requests()
        expect(sim.control({"cmd": "override", "word": 0x3E0B, "no_reply": True, "times": 1}), "ok", "override")
        driver.script_timeout(40)
        try:
            page.refused("device_reset_pairings", None, error("timeout"))
        finally:
            driver.script_timeout(15)
        expect(headset.new_requests()[:1], [(0x3E0B, [])], "the reset request")
        since = page.mark()
        expect(sim.control({"cmd": "drop"}), "ok", "drop")
        page.wait_event(since, lambda n, p: n == "session://status" and p["sessionId"] == info["sessionId"]
                        and p["state"] == "closed", "status closed")
        expect([p["state"] for n, p in page.events(since) if n == "session://status"], ["closed"],
               "the session's states after the drop")
    results.check("a reset left unanswered ends the session at the next loss of the link", unanswered_reset)

    def one_warning_per_error():
        wait_until(lambda: bench.log_text().count("command failed") >= page.errors, "the command-failed warnings",
                   timeout=10)
        expect(bench.log_text().count("command failed"), page.errors, "command failed warnings")
    results.check("one command-failed warning per error record", one_warning_per_error)


if __name__ == "__main__":
    sys.exit(run_with_bench(run_cases, "tamri-e2e-features-", profile={"eq_bands": 10}))
