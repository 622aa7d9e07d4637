#!/usr/bin/env python3
"""End to end through the real window: what the page promises with two headsets connected
over Bluetooth. bluetoothd is python3-dbusmock's bluez5 on a private bus with both
headsets paired and connected; each headset is a simulated-headset program on the test
build's RFCOMM socket folder; soundscapes come from the local test HTTPS server and play
on a private PulseAudio server's null sink; the system's link handler is a stand-in that
notes what it was asked to open. The page is used by clicks, keys and pointer drags, and
what reached each headset is read from its own log."""

import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "commands"))
sys.path.insert(0, os.path.join(HERE, "..", "soundscape"))
from run_e2e import (click_uncovered, expect, expect_stored_presets, fake_opener, parse_options, run_script,  # noqa: E402
                     scaled)
from views_e2e import TRACK_ID, open_headset_page  # noqa: E402
from e2e_connection import ADDRESS, DEVICE_ID, DEVICE_NAME  # noqa: E402
from e2e_features import Headset, padded  # noqa: E402

# The page's English texts that are plain strings, read from its table.
with open(os.path.join(HERE, "..", "..", "ui", "src", "lib", "i18n", "en.js"), encoding="utf-8") as _f:
    ENGLISH = {k: json.loads(v) for k, v in re.findall(r'^  "([^"]+)": ("(?:[^"\\]|\\.)*"),$', _f.read(), re.M)}
SECOND_ADDRESS = "AA:BB:CC:DD:EE:01"
SECOND_ID = "aabbccddee01"
SECOND_NAME = "Desk QMX70.2"
SET_GAINS = 0x0A06
RENAME = 0x3E0E
AURACAST_LEAVE = 0x3E06
AURACAST_STATUS = 0x3E83
APP_VERSION = 0x0005
HALL_CODE = "hall-code-314"
ENTER = "\ue007"
MINUS = "\u2212"


def main():
    opts = parse_options(("--sim", "the simulated-headset program"), ("--server", "the test HTTPS server program"),
                         "--storage-origin")

    def body(run):
        # The system's handler for links: it notes each address it is given.
        extra = {}
        opened = fake_opener(run.scratch, extra)
        app, sims = open_headset_page(run, opts, [(ADDRESS, DEVICE_NAME), (SECOND_ADDRESS, SECOND_NAME)], extra)
        run_cases(app, sims, opened, run.results)
    return run_script(body, "tamri-e2e-wiring-")


def wait(app, script, what, timeout=30):
    app.driver.wait_true(script, what, timeout)


def present(app, selector):
    return app.js("return !!document.querySelector(arguments[0])", selector)


def element(app, selector):
    found = app.driver.s("POST", "/element", {"using": "css selector", "value": selector})
    return list(found.values())[0]


def real_click(app, selector, timeout=30):
    """The driver's own click at the element's centre: refused when something else is there."""
    wait(app, f"const e = document.querySelector({selector!r}); return !!e && !e.disabled", f"{selector} usable", timeout)
    app.js("document.querySelector(arguments[0]).scrollIntoView({block: 'center'}); return 1;", selector)
    # A notice of new soundscapes or firmware over the control is put off, as a user would.
    click_uncovered(app.driver, selector, lambda: dismiss_notices(app))


def type_keys(app, selector, text):
    """Types into the element as a user does; each character is a key press."""
    app.driver.s("POST", f"/element/{element(app, selector)}/value", {"text": text})


def pointer(app, *steps):
    """Pointer actions of the mouse: ("move", x, y[, ms]), ("down",), ("up",)."""
    actions = []
    for step in steps:
        if step[0] == "move":
            actions.append({"type": "pointerMove", "duration": step[3] if len(step) > 3 else 0, "origin": "viewport",
                            "x": int(step[1]), "y": int(step[2])})
        else:
            actions.append({"type": "pointerDown" if step[0] == "down" else "pointerUp", "button": 0})
    app.driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                   "parameters": {"pointerType": "mouse"}, "actions": actions}]})


def dismiss_notices(app):
    app.js("document.querySelector('[data-testid=new-soundscapes] .btn.secondary')?.click();"
           "document.querySelector('[data-testid=fw-notice] .btn.secondary')?.click(); return 1;")


def expect_focus(app, testid, what):
    """Waits until the element of test id `testid` holds the focus; fails naming what holds it."""
    if not app.driver.wait_for(f"return document.activeElement?.dataset.testid === {testid!r}", 10):
        raise AssertionError(f"{what}: the focus is on {app.js('return document.activeElement?.outerHTML.slice(0, 160)')!r}")


def snapshot(app):
    status, snap = app.driver.invoke("get_device_snapshot")
    expect(status, "ok", "get_device_snapshot")
    return snap


def run_cases(app, sims, opened, results):
    first, second = Headset(sims[0]), Headset(sims[1])
    app.js("""
        window.__sound = [];
        window.__TAMRI__.listen('soundscape://state', (e) => window.__sound.push(e.payload));
        return 1;""")

    def connect():
        app.first_run()
        dismiss_notices(app)
        card = f"[data-testid=device-card][data-device-id={DEVICE_ID}]"
        wait(app, f"return !!document.querySelector('{card} [data-testid=device-connect]')", "the headset listed", 60)
        real_click(app, f"{card} [data-testid=device-connect]")
        app.wait_step("app", 30)
        wait(app, "return !!document.querySelector('[data-testid=view-lab]')"
                  " && document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
             "the Lab tab, connected")
        dismiss_notices(app)
    results.check("the first headset connects from discovery", connect)

    def shop_link():
        wait(app, "return document.querySelector('[data-testid=headset-codec]')?.textContent.trim() === 'AAC'",
             "the headset's codec shown")
        real_click(app, "[data-testid=headset-codec]")
        try:
            real_click(app, "[data-testid=codec-shop]")
            deadline = time.monotonic() + scaled(20)
            while not (os.path.exists(opened) and open(opened).read().strip()):
                if time.monotonic() > deadline:
                    raise AssertionError("the link handler was given nothing")
                time.sleep(0.1)
            expect(open(opened).read().split(), ["https://www.tamri.com/en"], "the addresses handed to the system")
        finally:
            app.js("document.querySelector('[data-testid=codec-dialog] .btn.secondary')?.click(); return 1;")
            wait(app, "return !document.querySelector('[data-testid=codec-dialog]')", "the codec dialog closed")
    results.check("the codec dialog's shop button reaches the link opener, which admits it", shop_link)

    def name_too_long():
        real_click(app, "[data-testid=row-name]")
        wait(app, "return document.activeElement?.dataset.testid === 'name-input'", "the name field focused")
        try:
            app.driver.s("POST", f"/element/{element(app, '[data-testid=name-input]')}/clear", {})
            type_keys(app, "[data-testid=name-input]", "Much too long a name for any headset")
            shown = app.js("""
                const probe = document.createElement('span');
                probe.style.color = 'var(--v-error)';
                document.body.append(probe);
                const error = getComputedStyle(probe).color;
                probe.remove();
                const look = (id) => { const e = document.querySelector(`[data-testid=${id}]`); return [e.textContent.trim(), getComputedStyle(e).color === error]; };
                return [look('name-count')[1], look('name-check'), document.querySelector('[data-testid=name-save]').disabled];""")
            expect(shown, [True, ["Too long", True], True], "the counter and the too-long note in the error colour; save disabled")
        finally:
            app.js("document.querySelector('[data-testid=name-dialog] .btn.secondary')?.click(); return 1;")
        wait(app, "return !document.querySelector('[data-testid=name-dialog]')", "the name dialog closed")
    results.check("a name over the limit shows its counter and note in the error colour", name_too_long)

    def reset_texts():
        # Each reset's warning shows its two paragraphs as two paragraphs.
        for row, key in (("row-reset-pairings", "reset_pairings_message"), ("row-factory-reset", "factory_reset_message")):
            real_click(app, f"[data-testid={row}]")
            try:
                wait(app, "return !!document.querySelector('[data-testid=reset-dialog]')", "the reset dialog")
                parts = app.js("return [...document.querySelectorAll('[data-testid=reset-dialog] p.body')].map((p) => p.textContent)")
                expect(parts, ENGLISH[key].split("\n\n"), f"the paragraphs of {key}")
            finally:
                app.js("document.querySelector('[data-testid=reset-dialog] .btn.secondary')?.click(); return 1;")
            wait(app, "return !document.querySelector('[data-testid=reset-dialog]')", "the reset dialog closed")
    results.check("the reset warnings show their blank lines as paragraphs", reset_texts)

    def rename_with_enter():
        first.new_requests()
        real_click(app, "[data-testid=row-name]")
        wait(app, "return document.activeElement?.dataset.testid === 'name-input'", "the name field focused")
        app.driver.s("POST", f"/element/{element(app, '[data-testid=name-input]')}/clear", {})
        type_keys(app, "[data-testid=name-input]", "Blue" + ENTER)
        wait(app, "return document.querySelector('[data-testid=headset-name]')?.textContent.trim() === 'Blue QMX70.2'",
             "the new name shown")
        try:
            expect(present(app, "[data-testid=name-dialog]"), False, "the name dialog after Enter")
        finally:
            app.js("document.querySelector('[data-testid=name-dialog] .btn.secondary')?.click(); return 1;")
        expect([r for r in first.new_requests() if r[0] == RENAME], [(RENAME, list(b"Blue"))], "rename requests")
    results.check("Enter in the name dialog saves once and the dialog stays closed", rename_with_enter)

    def band_point(band, gain):
        """The viewport point of a band's column at the height of the drawn grid or 0 dB line
        of `gain`, from the graph's own drawing."""
        return app.js("""
            const [band, gain] = arguments;
            const col = document.querySelector(`[data-testid=eq-graph] [data-band="${band}"]`);
            const line = document.querySelector(`[data-testid=eq-graph] line[data-gain="${gain}"]`);
            const m = col.getScreenCTM();
            const x = m.e + m.a * (col.x.baseVal.value + col.width.baseVal.value / 2);
            const y = m.f + m.d * line.y1.baseVal.value;
            return [x, y];""", band, gain)

    def knob_point(band):
        return app.js("""
            const knob = document.querySelectorAll('[data-testid=eq-graph] .knob')[arguments[0]];
            const m = knob.getScreenCTM();
            return [m.e + m.a * knob.cx.baseVal.value, m.f + m.d * knob.cy.baseVal.value];""", band)

    def eq_drag():
        dismiss_notices(app)
        real_click(app, "[data-tab=eq]")
        wait(app, "return document.querySelectorAll('[data-testid=eq-graph] [role=slider]').length === 10", "ten bands")
        switch = "[data-testid=view-eq] [role=switch]"
        if app.js(f"return document.querySelector('{switch}').getAttribute('aria-checked')") != "true":
            real_click(app, switch)
        wait(app, "return !document.querySelector('[data-testid=eq-graph]').classList.contains('off')",
             "the graph usable")
        app.js("document.querySelector('[data-testid=eq-graph]').scrollIntoView({block: 'center'}); return 1;")
        for band, gain, wanted in ((3, -5, -5.0), (6, 2.5, 2.5)):
            first.new_requests()
            sx, sy = knob_point(band)
            tx, ty = band_point(band, gain)
            # Rounded away from the plot's middle: the pointer stays on the line's side.
            ty = int(ty + 0.999) if gain < 0 else int(ty)
            pointer(app, ("move", sx, sy), ("down",), ("move", tx, (sy + ty) / 2, 100), ("move", tx, ty, 100))
            try:
                # While dragging: the guide and the value bubble at the dragged value.
                wait(app, "return !!document.querySelector('[data-testid=eq-guide]')"
                          " && document.querySelector('[data-testid=eq-bubble]')?.textContent.trim()"
                          f" === {gain_text(wanted)!r}", f"guide and bubble at {gain_text(wanted)}")
            finally:
                pointer(app, ("up",))
                app.driver.s("DELETE", "/actions")
            raw = round(wanted * 60) & 0xFFFF
            sent = []
            deadline = time.monotonic() + scaled(20)
            while True:
                sent += [p for w, p in first.new_requests() if w == SET_GAINS]
                bands = snapshot(app)["state"]["eq"]["bands"]
                if abs(bands[band]["gainDb"] - wanted) < 0.01:
                    break
                if time.monotonic() > deadline:
                    raise AssertionError(f"band {band} at the headset: {bands[band]!r}")
                time.sleep(0.2)
            sent += [p for w, p in first.new_requests() if w == SET_GAINS]
            # The last request for the band, the one let go on, carries the value.
            last = [p for p in sent if p[:2] == [band, band]][-1:]
            expect(last, [[band, band, raw >> 8, raw & 0xFF]], f"the last gain request for band {band}")
            wait(app, f"return document.querySelectorAll('[data-testid=eq-graph] [role=slider]')[{band}]"
                      f".getAttribute('aria-valuenow') === '{wanted:g}'", "the band's value shown")
    results.check("dragging a band to the drawn -5 dB line sets -5 dB at the headset; guide and bubble show meanwhile",
                  eq_drag)

    def preset_with_enter():
        real_click(app, "[data-testid=eq-save]")
        wait(app, "return document.activeElement?.dataset.testid === 'eq-name-input'", "the preset name field focused")
        # The preset name field is a text field like the page's others.
        expect(app.js("return document.querySelector('[data-testid=eq-name-input]').getBoundingClientRect().height"), 46,
               "the preset name field's height")
        app.screenshot("eq-name.png")
        type_keys(app, "[data-testid=eq-name-input]", "Evening" + ENTER)
        wait(app, "return [...document.querySelectorAll('[data-testid=eq-user-preset]')]"
                  ".some((b) => b.textContent.trim() === 'Evening')", "the preset listed")
        try:
            expect(present(app, "[data-testid=eq-name]"), False, "the name dialog after Enter")
            expect(present(app, "[data-testid=eq-save-choice]"), False, "a save dialog after Enter")
        finally:
            app.js("document.querySelector('[data-testid=eq-name] .btn.secondary, [data-testid=eq-save-choice] .btn.secondary')"
                   "?.click(); return 1;")
        expect_stored_presets(app.driver, [("Evening",)])
    results.check("Enter in the preset name dialog saves once and the dialog stays closed", preset_with_enter)

    def broadcast_code():
        # A track on this computer first: downloaded, played and paused.
        dismiss_notices(app)
        real_click(app, "[data-tab=sound]")
        row = f"[data-testid=sound-row][data-id={TRACK_ID}]"
        wait(app, f"return !!document.querySelector('{row}')", "the served track listed", 60)
        dismiss_notices(app)
        real_click(app, f"{row} button")
        wait(app, f"return window.__sound.some((p) => p.id === '{TRACK_ID}' && p.playing)", "the track playing", 60)
        real_click(app, "[data-testid=sound-toggle]")
        wait(app, "return window.__sound.length > 0 && !window.__sound.at(-1).playing", "paused")
        # Then a broadcast: its code typed with Enter, the wrong one first.
        real_click(app, "[data-tab=lab]")
        real_click(app, "[data-testid=row-auracast]")
        real_click(app, "[data-testid=auracast-scan]")
        source = "[data-testid=view-auracast] .source"
        wait(app, f"return [...document.querySelectorAll('{source}')].some((b) => b.textContent.includes('Hall'))",
             "the broadcast found")
        # The search's sign is the page's sweep, at the page's pace (which reduced motion slows).
        wait(app, "const r = document.querySelector('[data-testid=auracast-scanning]');"
                  " return !!r && r.classList.contains('sweep') && getComputedStyle(r).animationDuration === '1.4s'",
             "the search's sweep turning at the page's pace")
        real_click(app, source)
        wait(app, "return document.activeElement?.dataset.testid === 'auracast-code-input'", "the code dialog")
        expect(app.js("return document.querySelector('[data-testid=auracast-code-input]').type"), "password",
               "the code hidden at first")
        # The field and its toggle are read apart: the field by the dialog's words that ask for
        # the code, the toggle by the code it shows, pressed while it shows.
        reveal = "[data-testid=auracast-code-reveal]"
        expect([app.heard(f"return document.querySelector('[data-testid=auracast-code-{part}]')") for part in ("input", "reveal")],
               [["textbox", "Hall is protected. Enter its broadcast code."], ["button", "Broadcast code"]],
               "the code field and its toggle")
        expect(app.js(f"return document.querySelector('{reveal}').getAttribute('aria-pressed')"), "false",
               "the toggle while the code is hidden")
        expect(app.unheard(), [], "what is read wrongly in the code dialog")
        real_click(app, reveal)
        expect(app.js("const i = document.querySelector('[data-testid=auracast-code-input]');"
                      " return [i.type, document.querySelector('[data-testid=auracast-code-reveal]')"
                      ".getAttribute('aria-pressed')]"), ["text", "true"], "the code shown by the toggle")
        # The headset takes the wrong code without streaming, and then says it was wrong.
        expect(sims[0].control({"cmd": "override", "word": 0x3E05, "reply_payload": [], "times": 1}), "ok", "override")
        type_keys(app, "[data-testid=auracast-code-input]", "wrong-code" + ENTER)
        wait(app, "return !document.querySelector('[data-testid=auracast-code]')", "the dialog closed by Enter")
        # The dialog comes back and says so.
        payload = [4, 0x12, 0x34, 0x56, 1, 1, 2, 3, 4, 5, 6, 4] + list(b"Hall")
        expect(sims[0].control({"cmd": "notify", "word": AURACAST_STATUS, "payload": payload}), "ok", "notify")
        wait(app, "return !!document.querySelector('[data-testid=auracast-code]')"
                  " && document.querySelector('[data-testid=auracast-code-text]').textContent.includes(\"didn't work\")",
             "the code dialog again, saying the code was wrong")
        expect(app.heard("return document.querySelector('[data-testid=auracast-code-input]')"),
               ["textbox", "That code didn't work. Check it and try again."], "the code field, asked again")
        first.new_requests()
        type_keys(app, "[data-testid=auracast-code-input]", HALL_CODE + ENTER)
        wait(app, "return !document.querySelector('[data-testid=auracast-code]')"
                  " && document.querySelector('[data-testid=view-auracast]').textContent.includes('Listening')",
             "streaming the broadcast")
        if (0x3E05, padded(HALL_CODE)) not in first.new_requests():
            raise AssertionError("the right code did not reach the headset")
        # The focus on the heading of the broadcast heard (read with its line), not on Leave,
        # which took the place of "Enter code": one more Enter, or the key's repeat, would
        # leave the broadcast just joined.
        expect_focus(app, "auracast-current-title", "the code sent by Enter")
        expect(app.heard("return document.activeElement"), ["heading", "Now listening"], "the heading holding the focus")
    results.check("a wrong broadcast code brings the dialog back; Enter in the code field sends the code and leaves "
                  "the focus on the heading of the broadcast joined", broadcast_code)

    def soundscape_leaves_broadcast():
        app.js("document.querySelector('[data-testid=auracast-code] .btn.secondary')?.click(); return 1;")
        # Joined to the broadcast (by the case before; else here, as the program's command).
        if snapshot(app)["state"]["auracast"]["status"]["state"] != "streaming":
            source = snapshot(app)["state"]["auracast"]["sources"][0]
            expect(app.driver.invoke("auracast_join", {"source": source, "code": HALL_CODE}), ("ok", None), "join")
            deadline = time.monotonic() + scaled(20)
            while snapshot(app)["state"]["auracast"]["status"]["state"] != "streaming":
                if time.monotonic() > deadline:
                    raise AssertionError("not streaming the broadcast")
                time.sleep(0.2)
        first.new_requests()
        # Playing the track again leaves the broadcast first.
        real_click(app, "[data-tab=sound]")
        dismiss_notices(app)
        played = app.js("return window.__sound.length")
        real_click(app, "[data-testid=sound-toggle]")
        wait(app, f"return window.__sound.slice({played}).some((p) => p.playing)", "the track playing again")
        deadline = time.monotonic() + scaled(20)
        while AURACAST_LEAVE not in [w for w, _ in first.new_requests()]:
            if time.monotonic() > deadline:
                raise AssertionError("the headset received no leave")
            time.sleep(0.1)
        state = snapshot(app)["state"]["auracast"]["status"]
        expect(state["state"], "idle", "the broadcast status after playing")
        real_click(app, "[data-testid=sound-toggle]")
    results.check("playing a soundscape while joined to a broadcast leaves the broadcast first",
                  soundscape_leaves_broadcast)

    def switcher():
        real_click(app, "[data-tab=lab]")
        real_click(app, "[data-testid=switch-headset]")
        wait(app, "return document.querySelectorAll('[data-testid=switch-menu] [role=menuitem]').length === 2",
             "both headsets in the menu")
        hits = app.js("""
            return [...document.querySelectorAll('[data-testid=switch-menu] [role=menuitem]')].map((item) => {
              const r = item.getBoundingClientRect();
              const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              return [item.dataset.id, !!hit && item.contains(hit)];
            });""")
        expect(sorted(hits), sorted([[DEVICE_ID, True], [SECOND_ID, True]]), "the entry at each entry's centre")
        expect(app.js("const e = document.querySelector('[data-testid=switch-menu] [aria-current=true]');"
                      " return [e?.dataset.id, e?.querySelector('.sub').textContent]"),
               [DEVICE_ID, "Bluetooth · In use"], "the entry in use and its route")
        anc = app.js("return document.querySelector('[data-testid=noise-anc]').getAttribute('aria-pressed')")
        first.new_requests()
        real_click(app, f"[data-testid=switch-menu] [data-id={SECOND_ID}]")
        deadline = time.monotonic() + scaled(30)
        # Meanwhile the program has no session for a moment: its snapshot is refused.
        while (app.driver.invoke("get_device_snapshot")[1] or {}).get("deviceId") != SECOND_ID:
            if time.monotonic() > deadline:
                raise AssertionError("not switched to the second headset")
            time.sleep(0.2)
        wait(app, "return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
             "the second headset connected")
        if [w for w, _ in first.new_requests() if w == 0x1004]:
            raise AssertionError("the click reached the noise control")
        expect(app.js("return document.querySelector('[data-testid=noise-anc]').getAttribute('aria-pressed')"), anc,
               "the noise tile")
        if not [w for w in second.new_requests()]:
            raise AssertionError("the second headset heard nothing")
    results.check("each switcher entry is on top at its centre, and a click there switches", switcher)

    def firmware_gate():
        # Back to the first headset, which now reports firmware older than the app needs.
        expect(sims[0].control({"cmd": "override", "word": APP_VERSION, "reply_payload": list(b"3.2.0")}), "ok", "override")
        real_click(app, "[data-testid=switch-headset]")
        real_click(app, f"[data-testid=switch-menu] [data-id={DEVICE_ID}]")
        wait(app, "return !!document.querySelector('[data-testid=fw-gate]')", "the firmware gate", 60)
        # The gate starts on the update it is there to offer, not on Disconnect, where one more
        # Enter would leave the headset.
        expect_focus(app, "fw-gate-update", "the firmware gate")
        expect(app.heard("return document.activeElement"), ["button", "Update now"], "the gate's first control")
    results.check("a headset whose firmware the app cannot use opens the firmware gate on its update", firmware_gate)


def gain_text(g):
    if g == 0:
        return "0 dB"
    return f"{'+' if g > 0 else MINUS}{abs(g):.1f} dB"


if __name__ == "__main__":
    sys.exit(main())
