#!/usr/bin/env python3
"""End to end: the real program and its page follow a USB dongle. The dongle is the
simulated-dongle program serving the test build's HID folder (one shared node); the user
opens the dongle from the discovery step, changes its mode and transport, pairs it and
mutes its microphone; then the dongle is pulled out and plugged in again. WebKitWebDriver
drives the window under Xvfb; one program start serves every step."""

import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from run_e2e import (click_element, expect, log_text, parse_options, quit_process, run_script,  # noqa: E402
                     scaled, start_process, wait_until)
from ui_e2e import App  # noqa: E402
from one_more_enter import one_more_enter  # noqa: E402

# The page's English texts, to compare what it shows.
with open(os.path.join(HERE, "..", "..", "ui", "src", "lib", "i18n", "en.js"), encoding="utf-8") as _f:
    TEXT = {k: json.loads(f'"{v}"') for k, v in re.findall(r'^  "([^"]+)": "((?:[^"\\]|\\.)*)",?$', _f.read(), re.M)}

SET_MODE, START_PAIRING, SET_LOCAL_MIC_MUTE = 0x10, 0x11, 0x14
LIVE_KEYS_FIRST = ["deviceId", "firmware", "buildId", "channel", "consumer", "codecs"]


class SimDongle:
    """The simulated-dongle program: plugged while it runs, pulled out by "unplug"."""

    def __init__(self, program, folder, serial=None):
        args = [program, folder, "shared"] + ([serial] if serial else [])
        # Its own output (a sanitizer's reports among it) beside the HID folder.
        self.proc = start_process(args, log=os.path.join(os.path.dirname(folder), "sim-dongle.log"),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the simulated dongle did not start")

    def control(self, line):
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def state(self):
        return self.control({"cmd": "state"})

    def requests(self, opcode):
        return [r["payload"] for r in self.control({"cmd": "requests"})["requests"] if r["opcode"] == opcode]

    def stop(self):
        quit_process(self.proc, lambda: self.control({"cmd": "quit"}))


def main():
    opts = parse_options(("--sim", "the simulated-dongle program"))

    def body(run):
        hidraw = os.path.join(run.scratch, "hidraw")
        os.makedirs(hidraw)
        # No system bus: discovery fails quietly, and nothing reaches the machine's own.
        extra = {"TAMRI_TEST_HIDRAW_DIR": hidraw,
                 "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={os.path.join(run.scratch, 'no-bus')}"}
        display = run.display()
        app = run.started(App(opts, display, extra_env=extra), "close")
        run_cases(app, run.results, lambda **kw: run.started(SimDongle(opts.sim, hidraw, **kw)))
    return run_script(body, "tamri-e2e-dongle-")


def run_cases(app, results, plug):
    driver = app.driver

    def wait(script, what, timeout=20):
        driver.wait_true(script, what, timeout)

    def events():
        # Each payload as the page's JSON text, which keeps the keys' order.
        return [(n, json.loads(p)) for n, p in driver.execute("return window.__dongleEvents")]

    def shown(testid):
        return app.text(f"[data-testid={testid}]")

    def wait_text(testid, text, timeout=20):
        wait(f"return document.querySelector('[data-testid={testid}]')?.textContent === {json.dumps(text)}",
             f"{testid} showing {text!r} (shows {shown(testid)!r})", timeout)

    def wait_sim(sim, key, value, timeout=10.0):
        deadline = time.monotonic() + scaled(timeout)
        while sim.state()[key] != value:
            if time.monotonic() > deadline:
                raise AssertionError(f"the dongle's {key}: wanted {value!r}, has {sim.state()[key]!r}")
            time.sleep(0.05)

    def toasts():
        return app.js("return [...document.querySelectorAll('[data-testid=toast]')].map((t) => t.dataset.key)")

    # First run, as a user: language, terms, then discovery with no dongle yet.
    app.first_run()
    driver.execute("""
        window.__dongleEvents = [];
        for (const name of ['dongle://attached', 'dongle://live', 'dongle://detached'])
          window.__TAMRI__.listen(name, (e) => window.__dongleEvents.push([name, JSON.stringify(e.payload)]));
        return 1;""")
    state = {}

    def plugged():
        state["sim"] = plug()
        wait("return window.__dongleEvents.some(([n]) => n === 'dongle://live')", "dongle://live")
        seen = events()
        expect(seen[0][0], "dongle://attached", "first event")
        attached = seen[0][1]
        expect(list(attached.keys()), ["deviceId", "product", "firmware", "control", "tunnel", "live"], "record keys")
        expect((attached["product"], attached["firmware"], attached["control"], attached["live"]),
               ("Zorpel Dongle", {"kind": "version", "major": 3, "minor": 7}, True, None), "attached record")
        if not re.fullmatch(r"([0-9A-F]{2}:){5}[0-9A-F]{2}", attached["deviceId"]):
            raise AssertionError(f"device id {attached['deviceId']!r}")
        state["id"] = attached["deviceId"]
        live = [p for n, p in seen if n == "dongle://live"][-1]
        expect(list(live.keys())[:6], LIVE_KEYS_FIRST, "live record's first keys")
        expect((live["deviceId"], live["mode"], live["transportPolicy"], live["localMicMute"], live["peer"]["name"]),
               (state["id"], "hq", "auto", False, "QMX70.2"), "live record")
        expect([n for n, _ in seen], ["dongle://attached"] + ["dongle://live"] * (len(seen) - 1), "event order")
        status, listed = driver.invoke("list_dongles")
        expect((status, len(listed), listed[0]["deviceId"]), ("ok", 1, state["id"]), "list_dongles")
        expect(listed[0]["live"]["mode"], "hq", "listed live mode")
        # The discovery step offers the dongle with the headset behind it.
        wait("return !!document.querySelector('[data-testid=dongle-card]')", "dongle card")
        wait_text("dongle-card-state", TEXT["dongle.discoveryHeadset"].replace("{name}", "QMX70.2"))
        expect(app.labels("[data-testid=dongle-card] button"), [f"{TEXT['dongle.open']}: {TEXT['dongle.name']}"],
               "the card's button named for the dongle")
    results.check("a plugged dongle is attached (live null, its version), then live; the discovery step shows it",
                  plugged)

    def open_tab():
        click_element(driver, "[data-testid=dongle-card-open]")
        app.wait_step("app")
        expect(app.js("return document.querySelector('[role=tabpanel]').dataset.tab"), "dongle", "tab shown")
        expect(app.js("return [...document.querySelectorAll('[role=tab]')].map((t) => t.dataset.tab)"), ["dongle"], "tabs")
        wait_text("dongle-mode", f"{TEXT['dongle.mode.hq']} · {TEXT['dongle.intent.hq']}")
        wait_text("dongle-headset", f"QMX70.2 · {TEXT['dongle.link.classic']}")
        expect(app.js("return [...document.querySelectorAll('[data-policy]')].filter((b) => b.ariaPressed === 'true')"
                      ".map((b) => b.dataset.policy)"), ["auto"], "transport shown")
        expect(app.js("return document.querySelector('[data-testid=dongle-mic]').getAttribute('aria-checked')"),
               "false", "microphone switch")
        app.screenshot("dongle-tab.png")
    results.check("the dongle tab shows its mode, transport, headset and microphone", open_tab)

    def facts():
        click_element(driver, "[data-testid=dongle-about]")
        wait("return !!document.querySelector('[data-testid=dongle-facts]')", "facts dialog")
        shown_facts = app.js("return Object.fromEntries([...document.querySelectorAll('[data-fact]')]"
                             ".map((e) => [e.dataset.fact, e.textContent]))")
        expect(shown_facts, {"device.fw": "3.7", "dongle.aboutBuild": "1234",
                             "dongle.aboutChannel": TEXT["dongle.channel.production"],
                             "dongle.aboutAddress": state["id"], "dongle.aboutCodecs": "SBC, aptX",
                             "dongle.aboutUsb": "Zorpel Dongle"}, "facts shown")
        app.keys("\ue00c")  # Escape
        wait("return !document.querySelector('[data-testid=dongle-facts]')", "facts dialog closed by Escape")
        click_element(driver, "[data-testid=dongle-links-open]")
        wait("return document.querySelectorAll('[data-testid=dongle-links] [data-column] [data-row]').length === 8", "link comparison")
        app.keys("\ue00c")
        wait("return !document.querySelector('[data-testid=dongle-links]')", "link comparison closed by Escape")
    results.check("the dongle's facts and the link comparison open from the tab", facts)

    def one_version():
        # The dongle reports one version, in its live state and to the version query: the
        # tab's card, its firmware row and the update view beside the check's answer all
        # name it.
        expect([shown("dongle-fw"), shown("dongle-fw-line")], ["3.7", TEXT["lab_firmware_version_fmt"].replace("{1}", "3.7")],
               "the tab's card and firmware row")
        click_element(driver, "[data-testid=dongle-firmware]")
        wait("return ['checked', 'error'].includes(document.querySelector('[data-testid=dongle-update]')?.dataset.stage)",
             "the firmware check answered")
        expect(shown("dongle-update-firmware"), f"{TEXT['dongle.name']} · 3.7", "the update view's firmware line")
        click_element(driver, "[data-testid=dongle-update] .actions .btn")
        wait("return !!document.querySelector('[data-testid=view-dongle]')", "back on the tab")
    results.check("the dongle's version is one on the tab, its facts and its update view", one_version)

    def change_mode():
        sim = state["sim"]
        click_element(driver, "[data-mode=gaming]")
        wait_sim(sim, "mode", 1)
        wait_text("dongle-mode", f"{TEXT['dongle.mode.gaming']} · {TEXT['dongle.intent.gaming']}")
        wait("return document.querySelector('[data-mode=gaming]').ariaPressed === 'true'"
             " && !document.querySelector('[data-mode=gaming]').disabled", "gaming tile on and enabled again")
        click_element(driver, "[data-policy=classic]")
        wait_sim(sim, "transport_policy", 1)
        wait("return document.querySelector('[data-policy=classic]').ariaPressed === 'true'", "classic transport shown")
        expect(sim.requests(SET_MODE), ["01ff", "0101"], "SET_MODE payloads")
        expect(toasts(), [], "notices after applied changes")
        # The command's own answer, and the page following a change it did not make.
        expect(driver.invoke("dongle_set_mode", {"device_id": state["id"], "mode": "hq", "transport": "auto"}),
               ("ok", "applied"), "dongle_set_mode answer")
        wait_text("dongle-mode", f"{TEXT['dongle.mode.hq']} · {TEXT['dongle.intent.hq']}")
        wait("return document.querySelector('[data-policy=auto]').ariaPressed === 'true'", "auto transport shown")
        expect((sim.state()["mode"], sim.state()["transport_policy"]), (0, 3), "the dongle's mode and transport")
        lives = [p for n, p in events() if n == "dongle://live"]
        if not any(p["mode"] == "gaming" and p["transportPolicy"] == "classic" for p in lives):
            raise AssertionError("no dongle://live with gaming over classic")
    results.check("choosing gaming, then classic, changes the dongle; the page follows every change", change_mode)

    def broadcast_dialog():
        sim = state["sim"]
        click_element(driver, "[data-policy=classic]")
        wait("return document.querySelector('[data-policy=classic]').ariaPressed === 'true'"
             " && !document.querySelector('[data-mode=broadcast]').disabled", "classic shown, tiles enabled again")
        sent = len(sim.requests(SET_MODE))
        click_element(driver, "[data-mode=broadcast]")
        wait("return !!document.querySelector('[data-testid=dongle-broadcast]')", "broadcast dialog")
        expect(len(sim.requests(SET_MODE)), sent, "requests before the dialog's answer")
        click_element(driver, "[data-testid=dongle-broadcast-switch]")
        wait_sim(sim, "mode", 2)
        expect(sim.requests(SET_MODE)[-1], "0202", "SET_MODE payload of broadcast over LE")
        wait("return document.querySelector('[data-mode=broadcast]').ariaPressed === 'true'", "broadcast shown")
        wait("return [...document.querySelectorAll('[data-policy]')].every((b) => b.disabled)", "transport locked")
        expect(driver.invoke("dongle_set_mode", {"device_id": state["id"], "mode": "hq", "transport": "auto"}),
               ("ok", "applied"), "back to hq")
        wait_text("dongle-mode", f"{TEXT['dongle.mode.hq']} · {TEXT['dongle.intent.hq']}")
        # The same from the keyboard: the dialog's Switch closes it and changes the dongle, the
        # row of modes holds the focus meanwhile, then the tile chosen, now the mode in use,
        # where one more Enter changes nothing.
        expect(driver.invoke("dongle_set_mode", {"device_id": state["id"], "mode": "hq", "transport": "classic"}),
               ("ok", "applied"), "hq over classic")
        tile = "document.querySelector('[data-mode=broadcast]')"
        wait(f"return document.querySelector('[data-policy=classic]').ariaPressed === 'true' && !{tile}.disabled",
             "classic shown, tiles enabled again")
        app.js(f"{tile}.focus(); return 1;")
        app.keys("\ue007")  # Enter
        wait("return !!document.activeElement?.closest('[data-testid=dongle-broadcast]')", "the dialog holding the focus")
        app.js("document.querySelector('[data-testid=dongle-broadcast-switch]').focus(); return 1;")
        app.keys("\ue007")
        wait_sim(sim, "mode", 2)
        wait(f"return {tile}.ariaPressed === 'true' && !{tile}.disabled && document.activeElement === {tile}",
             "broadcast shown, the focus back on its tile")
        one_more_enter(driver, "broadcast chosen through its dialog from the keyboard", dongle=sim)
        expect(driver.invoke("dongle_set_mode", {"device_id": state["id"], "mode": "hq", "transport": "auto"}),
               ("ok", "applied"), "back to hq")
        wait_text("dongle-mode", f"{TEXT['dongle.mode.hq']} · {TEXT['dongle.intent.hq']}")
    results.check("broadcast chosen over classic asks first, then sends broadcast over LE; from the keyboard the focus "
                  "comes back to its tile, where one more Enter changes nothing", broadcast_dialog)

    def pairing():
        sim = state["sim"]
        click_element(driver, "[data-testid=dongle-pair-open]")
        wait("return !!document.querySelector('[data-testid=dongle-pair]')", "pairing dialog")
        click_element(driver, "[data-testid=dongle-pair-start]")
        deadline = time.monotonic() + scaled(10)
        while not sim.requests(START_PAIRING):
            if time.monotonic() > deadline:
                raise AssertionError("no START_PAIRING at the dongle")
            time.sleep(0.05)
        expect(sim.requests(START_PAIRING), [""], "START_PAIRING payload")
        # Until the dongle reports that it pairs, the request is on its way: the button
        # waits (it cannot be pressed twice) and a ring turns.
        wait("const b = document.querySelector('[data-testid=dongle-pair-start]');"
             " return b.disabled && b.getAttribute('aria-busy') === 'true'"
             " && !!document.querySelector('[data-testid=dongle-pair-status] svg')", "the request on its way")
        # The pressed button waits: the focus stays in the dialog, on its other button.
        in_dialog = "const e = document.activeElement; return !!e?.closest('[data-testid=dongle-pair]') && e.textContent.trim()"
        wait(f"{in_dialog} === {json.dumps(TEXT['dialog.close'])}", "the focus on the dialog's close button")
        # The dongle searches for a while, then has its headset again.
        sim.control({"cmd": "status_event", "pairing": True})
        wait_text("dongle-pair-status", TEXT["dongle.pairSearching"])
        wait_text("dongle-headset", TEXT["dongle.headsetSearching"])
        sim.control({"cmd": "status_event", "pairing": False})
        wait_text("dongle-pair-status", TEXT["dongle.pairFound"].replace("{name}", "QMX70.2"))
        # The buttons it had are gone: the focus is on the one it has now, and Escape closes it.
        wait(f"{in_dialog} === {json.dumps(TEXT['btn_ok'])}", "the focus on the dialog's OK button")
        app.keys("\ue00c")  # Escape
        wait("return !document.querySelector('[data-testid=dongle-pair]')", "dialog closed by Escape")
        expect(toasts(), [], "notices after pairing")
        expect(driver.invoke("dongle_start_pairing", {"device_id": state["id"]}), ("ok", None), "the command's answer")
    results.check("pairing from the dialog starts the dongle's search and shows the headset it found", pairing)

    def microphone():
        sim = state["sim"]
        click_element(driver, "[data-testid=dongle-mic]")
        wait_sim(sim, "mic_mute", True)
        wait("return document.querySelector('[data-testid=dongle-mic]').getAttribute('aria-checked') === 'true'"
             " && !document.querySelector('[data-testid=dongle-mic]').disabled", "switch on")
        expect(sim.requests(SET_LOCAL_MIC_MUTE), ["0101"], "SET_LOCAL_MIC_MUTE payload")
        click_element(driver, "[data-testid=dongle-mic]")
        wait_sim(sim, "mic_mute", False)
        wait("return document.querySelector('[data-testid=dongle-mic]').getAttribute('aria-checked') === 'false'",
             "switch off")
        expect(driver.invoke("dongle_set_local_mic_mute", {"device_id": state["id"], "enabled": True}), ("ok", True),
               "the command's answer")
        expect(sim.state()["mic_mute"], True, "the dongle's mute")
    results.check("the microphone switch mutes and unmutes the dongle's microphone", microphone)

    results.check("the dongle took every report the program sent",
                  lambda: expect(state["sim"].control({"cmd": "refusals"})["refusals"], [], "refusals"))

    def unplugged():
        before = len(events())
        expect(state["sim"].control({"cmd": "unplug"}), {"ok": True}, "unplug")
        wait("return window.__dongleEvents.some(([n]) => n === 'dongle://detached')", "dongle://detached")
        after = events()[before:]
        expect(after[-1], ("dongle://detached", {"deviceId": state["id"]}), "last event")
        expect([n for n, _ in after if n == "dongle://attached"], [], "attached after the unplug")
        app.wait_step("discovery")
        expect(app.js("return !!document.querySelector('[data-testid=dongle-card]')"), False, "dongle card")
        expect(app.js("return document.querySelectorAll('[role=tab]').length"), 0, "tabs")
        expect(driver.invoke("list_dongles"), ("ok", []), "list_dongles")
        for name, args in (("dongle_set_mode", {"mode": "gaming"}), ("dongle_start_pairing", {}),
                           ("dongle_set_local_mic_mute", {"enabled": False})):
            expect(driver.invoke(name, {"device_id": state["id"], **args}),
                   ("err", {"code": "dongle_no_control", "detail": state["id"]}), name)
        # An address with characters after it that cannot be printed is refused by every
        # command that takes one, the received text in debug notation; the update's start
        # gives it as received.
        received = state["id"] + "\u200b\u00a0\ufeff"
        refused = ("err", {"code": "invalid_argument",
                           "detail": 'device_id: "' + state["id"] + '\\u{200b}\\u{a0}\\u{feff}"'})
        for name, args in (("dongle_set_mode", {"mode": "gaming"}), ("dongle_start_pairing", {}),
                           ("dongle_set_local_mic_mute", {"enabled": False}), ("dongle_check_firmware", {})):
            expect(driver.invoke(name, {"device_id": received, **args}), refused, name + " of " + ascii(received))
        expect(driver.invoke("dongle_start_upgrade", {"device_id": received}),
               ("err", {"code": "invalid_argument", "detail": "device_id: " + received}),
               "dongle_start_upgrade of " + ascii(received))
        state["sim"].stop()
    results.check("unplugged: detached last, the page leaves the tab, no control remains, a device_id that is "
                  "no address refused in debug notation (as given by the update's start)", unplugged)

    def replugged():
        driver.execute("window.__dongleEvents = []; return 1;")
        state["sim"] = plug()
        wait("return window.__dongleEvents.some(([n]) => n === 'dongle://live')", "dongle://live")
        seen = events()
        expect((seen[0][0], seen[0][1]["deviceId"], seen[0][1]["live"]), ("dongle://attached", state["id"], None),
               "attached again")
        click_element(driver, "[data-testid=dongle-card-open]")
        app.wait_step("app")
        wait_text("dongle-mode", f"{TEXT['dongle.mode.hq']} · {TEXT['dongle.intent.hq']}")
        wait("return !document.querySelector('[data-mode=gaming]').disabled", "tiles enabled")
        click_element(driver, "[data-mode=gaming]")
        wait_sim(state["sim"], "mode", 1)
        wait_text("dongle-mode", f"{TEXT['dongle.mode.gaming']} · {TEXT['dongle.intent.gaming']}")
    results.check("plugged in again: attached and live again, and the tab works on the new link", replugged)

    def second_dongle():
        plug(serial="0A0B0C0D0E0F")
        wait("return window.__dongleEvents.filter(([n]) => n === 'dongle://attached').length === 2", "second attached")
        status, listed = driver.invoke("list_dongles")
        expect((status, len(listed)), ("ok", 2), "two dongles listed")
        # The view keeps the first: still in gaming, while the newcomer is in hq.
        wait("return window.__dongleEvents.filter(([n, p]) => n === 'dongle://live' && JSON.parse(p).deviceId !== "
             f"{json.dumps(state['id'])}).length > 0", "the second dongle live")
        expect(shown("dongle-mode"), f"{TEXT['dongle.mode.gaming']} · {TEXT['dongle.intent.gaming']}", "mode shown")
    results.check("a second dongle leaves the view on the first", second_dongle)

    def log_lines():
        wanted = ["dongle control session started", "dongle mode change", "dongle pairing started",
                  "dongle silent mute change", "dongle detached"]

        def order():
            text = log_text(os.path.join(app.home, "data"))
            return [w for line in text.splitlines() for w in wanted if w in line]
        # The log is written behind the program's work: its last lines come a moment later.
        try:
            wait_until(lambda: all(w in order() for w in wanted), "the log lines", timeout=10)
        except AssertionError:
            raise AssertionError(f"not in the program's log: {[w for w in wanted if w not in order()]}") from None
        order = order()
        if order.index("dongle mode change") > order.index("dongle detached"):
            raise AssertionError(f"log lines out of order: {order}")
    results.check("the program's log holds the dongle's session, command and detach lines", log_lines)


if __name__ == "__main__":
    sys.exit(main())
