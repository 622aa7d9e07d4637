#!/usr/bin/env python3
"""End to end: the headset views of the interface page, used as a user does, in the real
program's window. bluetoothd is python3-dbusmock's bluez5 on a private bus, where the
headset appears during the search unpaired; the headset behind the RFCOMM test seam is the
simulated-headset program. The page is clicked and read; what reached the headset is read
from its log. The page's name time-out is shortened through the test build's page options.
Screenshots of the Lab tab, the Auracast view and the updating step are kept as artifacts."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import click_uncovered, expect, press_keys, scaled, wait_until  # noqa: E402
from e2e_connection import ADDRESS, DEVICE_ID, DEVICE_NAME, run_with_bench  # noqa: E402
from e2e_features import Headset, padded  # noqa: E402
from e2e_upgrade import WATCH_LARGE_LINE, large_line_kinds, upgrade_file  # noqa: E402
from one_more_enter import one_more_enter  # noqa: E402

BROADCAST_CODE = "hall-code-314"
# The page's wait for a name change's outcome, shortened from its 6,000 ms (and stretched
# by the machine's time scale).
NAME_TIMEOUT_MS = int(scaled(1.5) * 1000)
WARN_FILE_DIFFERENT = 0x0081
# Makes the fake bluetoothd bond a device as bluetoothd does (one bonding at a time).
BONDING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery", "bluez_bonding.py")


class View:
    """The page as a user sees it."""

    def __init__(self, bench):
        self.bench = bench
        self.driver = bench.driver

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def wait(self, script, what, timeout=20):
        self.driver.wait_true(script, what, timeout)

    def present(self, selector):
        return self.js("return !!document.querySelector(arguments[0])", selector)

    def wait_for_element(self, selector, timeout=20):
        self.wait(f"return !!document.querySelector({selector!r})", f"{selector} shown", timeout)

    def click(self, selector):
        """A real click of the driver on the element (it must be shown and enabled)."""
        self.wait_for_element(selector)
        self.wait(f"return !document.querySelector({selector!r}).disabled", f"{selector} enabled")
        click_uncovered(self.driver, selector)

    def type_into(self, selector, text):
        element = self.driver.s("POST", "/element", {"using": "css selector", "value": selector})
        eid = list(element.values())[0]
        self.driver.s("POST", f"/element/{eid}/clear", {})
        self.driver.s("POST", f"/element/{eid}/value", {"text": text})

    def text(self, selector):
        return self.js("return document.querySelector(arguments[0])?.textContent?.trim() ?? null", selector)

    def step(self):
        return self.js("return document.querySelector('[data-testid=frame]')?.dataset.step")

    def focused(self, selector, what, timeout=20):
        """Waits until the element `selector` finds holds the focus; answers its role and name as
        a screen reader hears them. Fails naming what holds the focus instead."""
        test = f"const a = document.activeElement; return !!a && a !== document.body && a.matches({selector!r});"
        if not self.driver.wait_for(test, timeout):
            held = self.js("return document.activeElement?.outerHTML.slice(0, 160) ?? null")
            raise AssertionError(f"{what}: the focus is not on {selector} but on {held!r}")
        ref = list(self.driver.s("GET", "/element/active").values())[0]
        return [self.driver.s("GET", f"/element/{ref}/computedrole"), self.driver.s("GET", f"/element/{ref}/computedlabel")]

    def said(self, selector):
        """The role of the element `selector` finds, as the web engine computes it, and its text:
        a line said as it changes has the role "status"."""
        ref = list(self.driver.s("POST", "/element", {"using": "css selector", "value": selector}).values())[0]
        return [self.driver.s("GET", f"/element/{ref}/computedrole"), self.text(selector)]

    def error_toasts(self):
        return self.js("return [...document.querySelectorAll('[data-testid=toast][data-kind=error]')]"
                       ".map((t) => t.dataset.key)")

    def screenshot(self, name):
        self.driver.execute_async("""
            const done = arguments[0];
            const finite = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
            Promise.race([Promise.all(finite.map((a) => a.finished.catch(() => null))),
                          new Promise((r) => setTimeout(r, 3000))]).then(() => setTimeout(() => done(true), 50));""")
        png = base64.b64decode(self.driver.s("GET", "/screenshot"))
        if not png.startswith(b"\x89PNG"):
            raise AssertionError("not a PNG")
        with open(os.path.join(self.bench.artifacts, name), "wb") as f:
            f.write(png)


def run_cases(bench, results):
    driver, sim = bench.driver, bench.sim
    view = View(bench)
    # A user who chose English and accepted the terms before: the page opens on discovery.
    view.wait("return document.documentElement.dataset.ready === '1'", "the page started")
    view.js("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1'); return 1;")
    driver.stop()
    driver.start(bench.app, ["--automation"])
    view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'discovery'", "discovery step")
    headset = Headset(sim)

    def discover_pair_connect():
        # The headset comes into range while the page searches.
        view.wait("return document.querySelector('[data-testid=discovery-search]')?.disabled === true", "searching")
        # Only what is seen on the air while the adapter searches counts: the headset
        # comes into range once the program's inquiry has started it.
        bench.bluetoothd.comes_into_range(ADDRESS, DEVICE_NAME)
        card = f"[data-testid=device-card][data-device-id={DEVICE_ID}]"
        view.wait_for_element(f"{card} [data-testid=device-pair]", timeout=30)
        expect(view.text(f"{card} .name"), DEVICE_NAME, "the card's name")
        # bluetoothd takes a while to bond, and a pair asked for again meanwhile (a second
        # call from the page) waits for the pairing under way instead of cancelling it.
        device = f"/org/bluez/hci0/dev_{ADDRESS.replace(':', '_')}"
        subprocess.run(["/usr/bin/python3", BONDING, bench.bluetoothd.address, device, str(int(scaled(2) * 1000))],
                       check=True, timeout=scaled(30))

        def calls(method):
            listed = bench.bluetoothd.send("org.bluez", device, "org.freedesktop.DBus.Mock.GetCalls")
            return listed.count(f'string "{method}"')
        view.click(f"{card} [data-testid=device-pair]")
        wait_until(lambda: calls("Pair") == 1, "the pairing under way")
        expect(driver.invoke("pair", {"device_id": DEVICE_ID}), ("ok", None), "a second pair meanwhile")
        view.wait_for_element(f"{card} [data-testid=device-connect]")
        expect((calls("Pair"), calls("CancelPairing")), (1, 0), "bonding started and cancelled")
        paired = bench.bluetoothd.send("org.bluez", device, "org.freedesktop.DBus.Properties.Get",
                                       "string:org.bluez.Device1", "string:Paired")
        if "boolean true" not in paired:
            raise AssertionError(f"bluetoothd does not hold the headset as paired: {paired!r}")
        view.click(f"{card} [data-testid=device-connect]")
        view.wait("return document.querySelector('[role=tabpanel]')?.dataset.tab === 'lab'"
                  " && !!document.querySelector('[data-testid=view-lab]')", "the Lab tab")
        view.wait("return document.querySelector('[data-testid=headset-battery]')?.textContent.trim() === '80 %'",
                  "the battery shown")
        ring = view.js("""
            const arc = document.querySelectorAll('[data-testid=headset-battery-ring] circle')[1];
            return Math.round(100 * (1 - arc.getAttribute('stroke-dashoffset') / arc.getAttribute('stroke-dasharray')));""")
        expect(ring, 80, "the battery ring filled to 80 %")
        expect(view.text("[data-testid=headset-name]"), "Anna's QMX70.2", "the headset's name")
        expect(view.text("[data-testid=headset-state]"), "Connected", "the headset's state")
        expect(view.text("[data-testid=noise-mode]"), "ANC", "noise mode shown")
        expect(view.js("return document.querySelector('[data-testid=noise-anc]').getAttribute('aria-pressed')"),
               "true", "the ANC tile pressed")
        view.screenshot("lab.png")
    results.check("discover, pair and connect by clicks; Lab shows name, battery and noise mode",
                  discover_pair_connect)

    def noise_control():
        headset.new_requests()
        view.click("[data-testid=noise-transparency]")
        view.wait("return document.querySelector('[data-testid=noise-mode]').textContent.trim() === 'Transparency'",
                  "transparency shown")
        sent = headset.wait_requests(lambda s: len(s) > 0, "the noise-control request")
        expect(sent[:1], [(0x1004, [2])], "the noise-control request the headset received")
        view.wait_for_element("[data-testid=transparency-slider]")
    results.check("a noise-control tile sends the headset its GAIA command", noise_control)

    def transparency_drag():
        # The slider is there before the drag begins (it comes with the transparency mode).
        view.wait_for_element("[data-testid=transparency-slider]")
        view.wait("return !document.querySelector('[data-testid=transparency-slider]').disabled", "the slider enabled")
        headset.new_requests()
        # Drag back and forth, an input event each 20 ms, then let go on step 5.
        elapsed = view.driver.execute_async("""
            const done = arguments[0];
            const slider = document.querySelector('[data-testid=transparency-slider]');
            const values = [1, 2, 3, 4, 5, 4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2, 3, 4, 5, 4, 3, 4];
            const start = performance.now();
            let i = 0;
            const next = () => {
              if (i < values.length) {
                slider.value = String(values[i++]);
                slider.dispatchEvent(new Event('input', { bubbles: true }));
                setTimeout(next, 20);
              } else {
                slider.value = '5';
                slider.dispatchEvent(new Event('change', { bubbles: true }));
                const took = performance.now() - start;
                setTimeout(() => done(took), 500);
              }
            };
            next();""")
        # What the drag set off reaches the headset a moment after the page sent it.
        sent = headset.wait_requests(lambda s: [p[0] for w, p in s if w == 0x1013][-1:] == [5],
                                     "the value let go on", settle=0.5)
        steps = [p[0] for w, p in sent if w == 0x1013]
        # The first value at once, then at most one each 100 ms, plus the value let go on.
        most = int(elapsed // 100) + 2
        if not 3 <= len(steps) <= most:
            raise AssertionError(f"{len(steps)} transparency requests for a drag of {elapsed:.0f} ms: {steps}")
        expect(steps[0], 1, "the first value sent at once")
        expect(steps[-1], 5, "the value let go on")
        view.wait("return document.querySelector('[data-testid=transparency-slider]').value === '5'", "slider at 5")
    results.check("a transparency drag sends at most one call per 100 ms plus the final value", transparency_drag)

    def resets_keep_focus():
        # Each reset is disabled by its own press (its slider is then at the default): the focus
        # goes to the group of the slider it set, which reads the level, not to the slider
        # (whose keys change the headset) nor to the tab's first control. One more Enter
        # there changes nothing.
        for slider, group, name, heard in (("transparency-slider", "transparency-level", "Transparency", "Strength"),
                                           ("prompt-volume", "prompt-volume-row", "Voice prompts", "Voice prompts")):
            reset = f"[data-testid={slider}] ~ button"
            view.wait(f"return document.querySelector({reset!r})?.disabled === false", f"the reset of {name} enabled")
            view.js(f"document.querySelector({reset!r}).focus(); return 1;")
            press_keys(driver, "\ue007")  # Enter
            view.wait(f"return document.querySelector({reset!r}).disabled", f"the reset of {name} done")
            role, label = view.focused(f"[data-testid={group}]", f"after the reset of {name}")
            if role != "group" or not label.startswith(heard):
                raise AssertionError(f"the control holding the focus after the reset of {name}: {role} {label!r}")
            one_more_enter(driver, f"the reset of {name}", headset=sim)
    results.check("a reset pressed from the keyboard hands the focus to its slider's group, where one more Enter "
                  "changes nothing", resets_keep_focus)

    def rejected_write():
        # Until the headset tells its multipoint state (it has no read for it) the switch
        # shows on, disabled; then it follows the headset.
        expect(view.js("const s = document.querySelector('[data-testid=multipoint]');"
                       " return [s.getAttribute('aria-checked'), s.disabled]"), ["true", True],
               "multipoint while its value is unknown")
        expect(sim.control({"cmd": "notify", "word": 0x0E80, "payload": [1]}), "ok", "notify")
        view.wait("return document.querySelector('[data-testid=multipoint]').disabled === false"
                  " && document.querySelector('[data-testid=multipoint]').getAttribute('aria-checked') === 'true'",
                  "multipoint shown on")
        before = True
        expect(sim.control({"cmd": "override", "word": 0x0E00, "error_status": 5, "times": 1}), "ok", "override")
        headset.new_requests()
        view.click("[data-testid=multipoint]")
        view.wait("return document.querySelectorAll('[data-testid=toast][data-kind=error]').length > 0", "error toast")
        expect(view.error_toasts(), ["err.command_rejected"], "the error toast")
        view.wait(f"return document.querySelector('[data-testid=multipoint]').getAttribute('aria-checked') === '{str(before).lower()}'",
                  "the switch back at its value")
        expect(headset.new_requests()[:1], [(0x0E00, [0 if before else 1])], "the refused request")
        # Dismissed, so that the next cases see only their own notices.
        view.js("document.querySelectorAll('[data-testid=toast] .dismiss').forEach((b) => b.click()); return 1;")
        view.wait("return document.querySelectorAll('[data-testid=toast]').length === 0", "the notice dismissed")
    results.check("multipoint shows on and disabled until the headset tells it; a write the headset rejects "
                  "restores the control and shows the error toast", rejected_write)

    def rename():
        def save_name(prefix):
            view.click("[data-testid=row-name]")
            view.wait_for_element("[data-testid=name-input]")
            view.type_into("[data-testid=name-input]", prefix)
            # The page's wait starts with the click, not with the dialog seen closed: on a
            # busy machine the look at the dialog can take a good part of that wait.
            clicked = time.monotonic()
            view.click("[data-testid=name-save]")
            view.wait("return !document.querySelector('[data-testid=name-dialog]')", "the name dialog closed")
            return clicked

        # Confirmed by the headset: the new name shows, no error.
        headset.new_requests()
        save_name("Blue")
        view.wait("return document.querySelector('[data-testid=headset-name]').textContent.trim() === 'Blue QMX70.2'",
                  "the new name shown")
        view.wait("return document.querySelector('[data-testid=name-save]') === null"
                  " && !document.querySelector('[data-testid=row-name]').disabled", "the row usable again")
        expect(headset.new_requests()[:1], [(0x3E0E, list(b"Blue"))], "the rename request")
        expect(view.error_toasts(), [], "error toasts after a confirmed rename")
        # Said as it is confirmed: the dialog has closed and the title changes unannounced.
        view.wait("return !!document.querySelector('[data-testid=name-result]').textContent", "the confirmed rename said")
        expect(view.said("[data-testid=name-result]"), ["status", "Current Bluetooth name: Blue QMX70.2"],
               "the rename's live region")
        # Acknowledged but never confirmed: the time-out, after the page's (shortened) wait.
        expect(sim.control({"cmd": "override", "word": 0x3E0E, "reply_payload": [], "times": 1}), "ok", "override")
        started = save_name("Green")
        view.wait("return document.querySelectorAll('[data-testid=toast][data-kind=error]').length > 0",
                  "the time-out toast", timeout=10)
        waited = time.monotonic() - started
        expect(view.error_toasts(), ["err.timeout"], "the error toast")
        if not NAME_TIMEOUT_MS / 1000 - 0.3 <= waited < NAME_TIMEOUT_MS / 1000 + scaled(4):
            raise AssertionError(f"the time-out came after {waited:.2f} s, not after about {NAME_TIMEOUT_MS} ms")
        expect(headset.new_requests()[:1], [(0x3E0E, list(b"Green"))], "the unconfirmed rename request")
        expect(view.text("[data-testid=headset-name]"), "Blue QMX70.2", "the name kept")
        expect(view.said("[data-testid=name-result]"), ["status", ""], "the live region after a rename never confirmed")
    results.check("a rename: confirmed shows the name; never confirmed shows the time-out after the page's wait",
                  rename)

    def file_over_limit():
        # A file larger than any upgrade file (its call's text would not even pass the
        # bridge): the page answers as the program would, before reading it.
        path = os.path.join(bench.home, "qmx702-huge.bin")
        with open(path, "wb") as f:
            f.truncate(30 * 1024 * 1024)
        view.click("[data-testid=row-about]")
        view.wait_for_element("[data-testid=install-file-input]")
        view.driver.choose_file("[data-testid=install-file-input]", path)
        view.wait("return document.querySelectorAll('[data-testid=toast][data-kind=error]').length > 0", "error toast")
        expect(view.error_toasts(), ["err.firmware_file_invalid"], "the error toast")
        expect(view.present("[data-testid=file-confirm]"), False, "a file confirmation")
        view.js("document.querySelectorAll('[data-testid=toast] button').forEach((b) => b.click()); return 1;")
        view.wait("return document.querySelectorAll('[data-testid=toast]').length === 0", "the toast dismissed")
        os.remove(path)
    results.check("a local file over the upgrade-file limit is refused as no firmware, without being sent",
                  file_over_limit)

    def file_update():
        # The user picks a local .bin in the device facts; the headset asks whether to go on
        # with a file other than the one it has begun, which the user accepts.
        image = upgrade_file(24000, 5)
        path = os.path.join(bench.home, "qmx702-local.bin")
        with open(path, "wb") as f:
            f.write(image)
        expect(sim.control({"cmd": "upgrade", "image_file": path, "request_size": 2000, "validation_polls": 2,
                            "reboot_ms": 300, "warnings": [WARN_FILE_DIFFERENT]}), "ok", "headset scripted")
        view.click("[data-testid=row-about]")
        view.wait_for_element("[data-testid=install-file-input]")
        view.driver.choose_file("[data-testid=install-file-input]", path)
        view.wait_for_element("[data-testid=file-confirm]")
        shown = view.text("[data-testid=file-confirm]")
        for part in ("qmx702-local.bin", "SHA-256 " + hashlib.sha256(image).hexdigest()[:12]):
            if part not in shown:
                raise AssertionError(f"{part!r} not in the file confirmation: {shown!r}")
        expect(view.present("[data-testid=facts-dialog]"), False, "the facts dialog closed")
        view.click("[data-testid=file-continue]")
        view.click("[data-testid=fw-start]")
        view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'updating'",
                  "the updating step")
        view.js(WATCH_LARGE_LINE)
        view.wait_for_element("[data-testid=confirm-file-different]", timeout=30)
        view.wait_for_element("[data-testid=view-updating] [data-testid=update-cancel]")
        # Asked before any byte has moved: a file names no version, so the large line shows
        # the headset's name; below it the name again, "install", the stage; no time left.
        shown = view.js("""
            const text = (s) => document.querySelector(s)?.textContent.trim() ?? null;
            return ['percent', 'name', 'install', 'stage'].map((k) => text(`[data-testid=update-${k}]`))
              .concat([!!document.querySelector('[data-testid=update-time-left]')]);""")
        expect(shown, ["Blue QMX70.2", "Blue QMX70.2", "Install", "Install", False], "the updating step before the first bytes")
        view.screenshot("updating-preparing.png")
        view.click("[data-testid=confirm-continue]")
        # The headset reboots into the new image; the step waits for it to come back.
        view.wait("return !document.querySelector('[data-testid=confirm-file-different]')"
                  " && document.querySelector('[data-testid=update-stage]')?.textContent.includes('Reconnecting')",
                  "the updating step waiting for the reboot", timeout=60)
        view.screenshot("updating.png")
        view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'complete'",
                  "the update completed", timeout=90)
        expect(large_line_kinds(view.js("return window.__large")), ["Blue QMX70.2", "percent", "Blue QMX70.2"],
               "the large line: the headset's name, the percent while the bytes move, the name")
        record = json.loads(sim.control({"cmd": "upgrade_record"}))
        expect(record["committed_whole"], True, f"the headset committed the picked file {record!r}")
        expect(view.error_toasts(), [], "error toasts after the update")
        view.click("[data-testid=update-done]")
        view.wait("return document.querySelector('[role=tabpanel]')?.dataset.tab === 'lab'"
                  " && document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
                  "back on the Lab tab, connected", timeout=30)
    results.check("a local .bin picked in the window stages, prepares, asks, installs and completes", file_update)

    def failed_update():
        # The headset refuses to start the update. The failure step's caption says what the
        # step offers below it: another try, and a report with the update's details in it.
        image = upgrade_file(24000, 6)
        path = os.path.join(bench.home, "qmx702-refused.bin")
        with open(path, "wb") as f:
            f.write(image)
        expect(sim.control({"cmd": "upgrade", "image_file": path, "request_size": 2000,
                            "faults": [{"step": "start", "kind": "device_error", "code": 0x0030}]}), "ok",
               "headset scripted")
        view.click("[data-testid=row-about]")
        view.wait_for_element("[data-testid=install-file-input]")
        view.driver.choose_file("[data-testid=install-file-input]", path)
        view.click("[data-testid=file-continue]")
        view.click("[data-testid=fw-start]")
        view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'failure'",
                  "the failure step", timeout=60)
        # In the step's order: the caption, then the retry, then the report's button.
        shown = view.js("""
            const step = document.querySelector('[data-testid=view-failure]');
            const order = [...step.querySelectorAll('[data-testid=update-caption], button')].map((e) => e.dataset.testid);
            return [step.querySelector('[data-testid=update-caption]').textContent.trim(), order];""")
        expect(shown, ["Try again, or tell us below what happened. The update's details are filled in for you.",
                       ["update-caption", "update-retry", "update-send-log"]], "the failure step's caption and buttons")
        view.screenshot("update-failed.png")
        view.click("[data-testid=update-send-log]")
        view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'feedback'", "the feedback step")
        message = view.js("return document.querySelector('[data-testid=step-feedback] textarea').value")
        for line in ("Headset: Blue QMX70.2", "Failure: device_error (0x0030)"):
            if line not in message.split("\n"):
                raise AssertionError(f"{line!r} not in the report's message: {message!r}")
        view.click("[data-testid=back]")
        view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'failure'", "back on the failure step")
        # Trying again reopens the preparation for the same file; cancelled there.
        view.click("[data-testid=update-retry]")
        view.wait_for_element("[data-testid=fw-prep]")
        view.click("[data-testid=fw-prep] .btn.secondary")
        view.wait("return !document.querySelector('[data-testid=fw-prep]')"
                  " && document.querySelector('[role=tabpanel]')?.dataset.tab === 'lab'"
                  " && document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
                  "back on the Lab tab, connected", timeout=30)
        expect(view.error_toasts(), [], "error toasts")
    results.check("an update the headset refuses ends on the failure step, whose caption names the retry and "
                  "the report below it", failed_update)

    def tab_shortcuts():
        tab = "return document.querySelector('[role=tabpanel]')?.dataset.tab"
        # A tab shown for the first time comes once its code is in.
        press_keys(driver, "Control", "2")
        view.wait(f"{tab} === 'eq'", "Ctrl+2 shows the EQ tab")
        press_keys(driver, "Control", "3")
        view.wait(f"{tab} === 'sound'", "Ctrl+3 shows the Sound tab")
        press_keys(driver, "Control", "Shift", "2")
        expect(view.js(tab), "sound", "Ctrl+Shift+2 ignored")
        press_keys(driver, "Control", "1")
        view.wait(f"{tab} === 'lab'", "Ctrl+1 shows the Lab tab")
        view.click("[data-testid=row-about]")
        view.wait_for_element("[data-testid=facts-dialog]")
        press_keys(driver, "Control", "2")
        expect(view.js(tab), "lab", "Ctrl+2 with a dialog open")
        driver.execute("document.querySelector('[data-testid=facts-dialog] .btn.primary').click(); return 1;")
        view.wait("return !document.querySelector('[data-testid=facts-dialog]')", "the dialog closed")
    results.check("Ctrl+digit switches tabs, not while a dialog is open", tab_shortcuts)

    def low_battery():
        # The headset's battery falls to 24 %: the update check is refused with a notice.
        expect(sim.control({"cmd": "override", "word": 0x1A01, "reply_payload": [0, 24], "times": 1}), "ok", "override")
        expect(driver.invoke("refresh_device"), ("ok", None), "the battery read again")
        view.wait("return document.querySelector('[data-testid=headset-battery]').textContent.trim() === '24 %'",
                  "24 % shown")
        view.click("[data-testid=firmware-check]")
        view.wait("return !!document.querySelector('[data-testid=toast][data-key=toast_battery_too_low]')",
                  "the low-battery notice")
        expect(view.js("return document.querySelector('[data-testid=firmware-check]').disabled"), False,
               "no check started")
        expect(view.text("[data-testid=firmware-check]"), "Check", "the button's text")
    results.check("at 24 % battery the update check is refused with its notice", low_battery)

    def auracast():
        view.click("[data-testid=row-auracast]")
        view.wait_for_element("[data-testid=view-auracast]")
        headset.new_requests()
        view.click("[data-testid=auracast-scan]")
        view.wait("return [...document.querySelectorAll('[data-testid=view-auracast] .source')]"
                  ".some((b) => b.textContent.includes('Hall'))", "the broadcast found")
        expect(headset.new_requests()[:1], [(0x3E02, [20])], "the scan request")
        view.screenshot("auracast.png")
        view.js("[...document.querySelectorAll('[data-testid=view-auracast] .source')]"
                ".find((b) => b.textContent.includes('Hall')).click(); return 1;")
        view.wait_for_element("[data-testid=auracast-code-input]")
        view.type_into("[data-testid=auracast-code-input]", BROADCAST_CODE)
        view.click("[data-testid=auracast-code-join]")
        view.wait("return document.querySelector('[data-testid=view-auracast]').textContent.includes('Hall')"
                  " && !document.querySelector('[data-testid=auracast-code-input]')", "the code dialog closed")
        sent = headset.wait_requests(lambda s: 0x3E04 in [w for w, _ in s] and (0x3E05, padded(BROADCAST_CODE)) in s,
                                     "the join and code requests")
        if BROADCAST_CODE in bench.log_text():
            raise AssertionError("the broadcast code is in the log file")
        # Leave, pressed from the keyboard, goes with the broadcast: its card holds the focus
        # and says that nothing is heard now.
        leave = ("[...document.querySelectorAll('[data-testid=view-auracast] .btn')]"
                 ".find((b) => b.textContent.trim() === 'Leave')")
        view.wait(f"return !!{leave}", "the broadcast heard, with its Leave")
        view.js(f"{leave}.focus(); return 1;")
        press_keys(driver, "\ue007")  # Enter
        view.wait(f"return !{leave}", "the broadcast left")
        expect(view.focused("[data-testid=auracast-current]", "after Leave"), ["group", "Now listening"],
               "the control holding the focus after Leave")
        expect(view.text("[data-testid=auracast-current] p"), "Not listening", "what the card says")
        one_more_enter(driver, "Leave", headset=sim)
    results.check("Auracast: scan, join and the code dialog reach the headset; the code stays out of the log",
                  auracast)

    def factory_reset():
        driver.execute("document.querySelector('[data-testid=back]')?.click(); return 1;")
        view.wait_for_element("[data-testid=view-lab]")
        # Leaving the Auracast view stops its search: that request is not the reset's.
        deadline = time.monotonic() + scaled(20)
        while driver.invoke("get_device_snapshot")[1]["state"]["auracast"]["scanning"]:
            if time.monotonic() > deadline:
                raise AssertionError("the broadcast search did not stop")
            time.sleep(0.1)
        expect(sim.control({"cmd": "override", "word": 0x3E0C, "drop_link": True, "times": 1}), "ok", "override")
        headset.new_requests()
        view.click("[data-testid=row-factory-reset]")
        view.click("[data-testid=reset-confirm]")
        view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'discovery'",
                  "back on discovery after the reset")
        expect([w for w, _ in headset.new_requests()][:1], [0x3E0C], "the factory reset request")
        expect(view.error_toasts(), [], "error toasts after an expected reset")
    results.check("a factory reset confirmed in its dialog goes back to discovery", factory_reset)


if __name__ == "__main__":
    # Honoured by test-seam builds only; the program hands it to its page.
    os.environ["TAMRI_TEST_PAGE_OPTIONS"] = json.dumps({"nameTimeoutMs": NAME_TIMEOUT_MS})
    sys.exit(run_with_bench(run_cases, "tamri-e2e-views-", paired=False))
