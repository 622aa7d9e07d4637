#!/usr/bin/env python3
"""End to end: the interface page used from the keyboard alone and read as a screen reader
reads it (each control's role and name as the web engine computes them), in the real
program's window. bluetoothd is python3-dbusmock's bluez5 on a private bus with two
headsets paired and connected: one is the simulated-headset program on the test build's
RFCOMM socket folder, the other a socket that takes the connect and answers nothing until
the test lets it go; a third headset comes into range unpaired while the page searches.
The simulated-dongle program carries a headset of its own and takes a firmware update from
a local HTTPS object store, signed with the build's test key; the same store offers the
simulated headset a newer firmware. Wherever the control that
holds the focus goes away or the step changes, the focus must land on the step's or the
dialog's controls, never on the page's body."""

import json
import os
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "commands"))
sys.path.insert(0, os.path.join(HERE, "..", "dongle"))
sys.path.insert(0, os.path.join(HERE, "..", "soundscape"))
from run_e2e import expect, parse_options, press_keys, run_script, scaled, wait_until  # noqa: E402
from ui_e2e import App  # noqa: E402
from update_e2e import serve_routes  # noqa: E402
from dongle_update_e2e import firmware_routes  # noqa: E402
from e2e_connection import ADDRESS, DEVICE_ID, DEVICE_NAME, FakeBluetoothd, SimHeadset  # noqa: E402
from e2e_dongle import SimDongle  # noqa: E402
from e2e_upgrade import catalogue_branch, headset_script, upgrade_file  # noqa: E402
from e2e_soundscapes import MANIFEST_PATH  # noqa: E402
from one_more_enter import one_more_enter  # noqa: E402

# A second headset, paired and connected, that takes the connect and never answers.
SILENT_ADDRESS, SILENT_ID, SILENT_NAME = "AA:BB:CC:DD:EE:02", "aabbccddee02", "Desk QMX70.2"
# A third that comes into range unpaired.
NEW_ADDRESS, NEW_ID, NEW_NAME = "AA:BB:CC:DD:EE:03", "aabbccddee03", "Travel QMX40"
BONDING = os.path.join(HERE, "..", "discovery", "bluez_bonding.py")
BATTERY_LOW = 0x0021
# The soundscape whose notice comes up after connecting.
NEW_TRACK = "e2e_rain"
# The catalogue's firmware for the QMX70.2, newer than the simulated headset's: its notice
# comes up once the catalogue has answered and the soundscapes' notice has closed.
HEADSET_MANIFEST = "/tamri-firmwares/qmx702/firmware-manifest.json"
TAB, ENTER, ESCAPE, ARROW_LEFT, ARROW_DOWN = "\ue004", "\ue007", "\ue00c", "\ue012", "\ue015"

# What holds the focus, as the page knows it: its test id (else tag and id), whether it is
# the page's body, and the step shown.
HOLDER = """
    const a = document.activeElement;
    return {testid: a?.dataset?.testid ?? null, tag: a?.tagName ?? null, id: a?.id || null,
            body: !a || a === document.body || a === document.documentElement,
            step: document.querySelector('[data-testid=frame]')?.dataset.step ?? null};"""


def main():
    opts = parse_options(("--sim", "the simulated-headset program"), ("--sim-dongle", "the simulated-dongle program"),
                         ("--signing-key", "the build's dongle firmware signing key"))

    def body(run):
        home = run.scratch
        extra = {}
        routes, _ = firmware_routes(opts.signing_key, os.path.join(home, "files"), 11)
        # A soundscape the user has not heard of: its notice comes up after connecting.
        routes["/" + MANIFEST_PATH] = json.dumps({"version": 1, "tracks": [{"id": NEW_TRACK, "title": "Rain", "audio": {
            "url": "https://storage.tamri.invalid/e2e/rain.m4a", "bytes": 1000, "sha256": "0" * 64}}]}).encode()
        # The catalogue answers the headset's firmware check when the test lets it.
        routes[HEADSET_MANIFEST] = json.dumps({"branches": [catalogue_branch("stable", "Stable", "3.9.0")]}).encode()
        catalogue = threading.Semaphore(0)
        run.started(serve_routes(routes, home, extra, gates={HEADSET_MANIFEST: catalogue}), "shutdown")
        run.on_end(lambda: catalogue.release(100))
        rfcomm = os.path.join(home, "rfcomm")
        hidraw = os.path.join(home, "hidraw")
        os.makedirs(rfcomm)
        os.makedirs(hidraw)
        bluetoothd = run.started(FakeBluetoothd(home))
        bluetoothd.add_connected_headset(ADDRESS, DEVICE_NAME, (SILENT_ADDRESS, SILENT_NAME))
        sim = run.started(SimHeadset(opts.sim, os.path.join(rfcomm, ADDRESS)))
        silent = run.started(SilentHeadset(os.path.join(rfcomm, SILENT_ADDRESS)))
        # The dongle carries its headset before the program first reads it.
        dongle = run.started(SimDongle(opts.sim_dongle, hidraw))
        expect(dongle.control({"cmd": "headset", "profile": {"battery": 70}, "route": 1}), {"ok": True}, "headset")
        dongle.control({"cmd": "version", "major": 3, "minor": 7})
        dongle.control({"cmd": "update_profile", "reboot_ms": 500, "new_major": 3, "new_minor": 8})
        extra.update(DBUS_SYSTEM_BUS_ADDRESS=bluetoothd.address, TAMRI_TEST_RFCOMM_DIR=rfcomm,
                     TAMRI_TEST_HIDRAW_DIR=hidraw)
        app = run.started(App(opts, run.display(), home=os.path.join(home, "app"), extra_env=extra), "close")
        run_cases(User(app, bluetoothd, silent, home, catalogue, os.path.join(rfcomm, ADDRESS)), sim, dongle, run.results)
        run.results.check("the headsets and the dongle took every request the program sent",
                          lambda: expect([sim.refusals(), dongle.control({"cmd": "refusals"})["refusals"]], [[], []],
                                         "refusals"))
    return run_script(body, "tamri-e2e-access-")


class SilentHeadset:
    """A headset's socket on the RFCOMM folder that takes the program's connects and answers
    nothing until let go, which closes them."""

    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(4)
        self.links = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                link, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                self.links.append(link)

    def connected(self):
        with self.lock:
            return len(self.links)

    def let_go(self):
        with self.lock:
            for link in self.links:
                link.close()
            self.links.clear()

    def stop(self):
        self.server.close()
        self.let_go()


class User:
    """The page of the program's window, used from the keyboard and heard through its
    accessibility names."""

    def __init__(self, app, bluetoothd, silent, home, catalogue, socket_path):
        self.app = app
        self.socket = socket_path  # the simulated headset's, on the RFCOMM folder
        self.driver = app.driver
        self.bluetoothd = bluetoothd
        self.silent = silent
        self.home = home
        self.catalogue = catalogue  # released, the firmware catalogue answers

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def wait(self, script, what, timeout=30):
        self.driver.wait_true(script, what, timeout)

    def keys(self, *chord):
        press_keys(self.driver, *chord)

    def read(self, element):
        """The element's role and name as the web engine computes them for assistive tools."""
        ref = list(element.values())[0]
        return [self.driver.s("GET", f"/element/{ref}/computedrole"), self.driver.s("GET", f"/element/{ref}/computedlabel")]

    def heard(self, selector):
        """Role and name of the element `selector` finds."""
        return self.read(self.driver.s("POST", "/element", {"using": "css selector", "value": selector}))

    def holder(self):
        return self.js(HOLDER)

    def focus_on(self, selector, what, timeout=30):
        """Waits until the element `selector` finds holds the focus; answers its role and name.
        Fails naming what holds the focus instead."""
        test = f"const a = document.activeElement; return !!a && a !== document.body && a.matches({selector!r});"
        if not self.driver.wait_for(test, timeout):
            raise AssertionError(f"{what}: the focus is not on {selector} but on {self.holder()}")
        return self.read(self.driver.s("GET", "/element/active"))

    def tab_to(self, selector, limit=60):
        """Presses Tab until the element `selector` finds holds the focus."""
        for _ in range(limit):
            if self.js(f"return !!document.activeElement?.matches({selector!r})"):
                return
            self.keys(TAB)
        raise AssertionError(f"{selector} not reached with Tab; the focus is on {self.holder()}")

    def step(self):
        return self.js("return document.querySelector('[data-testid=frame]')?.dataset.step")

    def wait_step(self, name, timeout=30):
        self.wait(f"return document.querySelector('[data-testid=frame]')?.dataset.step === '{name}'", f"the step {name}",
                  timeout)

    def shown_tab(self, name, timeout=30):
        self.wait(f"return document.querySelector('[role=tabpanel]')?.dataset.tab === '{name}'", f"the tab {name}", timeout)


def run_cases(user, sim, dongle, results):
    app = user.app
    app.js("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1'); return 1;")
    app.restart()
    user.wait_step("discovery")
    card = lambda device_id: f"[data-testid=device-card][data-device-id={device_id}]"  # noqa: E731

    def start():
        # The start enters discovery as any step change does: the focus on the step's own
        # place, which says what the search found in the count's own words (the dongle and
        # the headsets), not the search button's.
        user.focus_on("[data-testid=discovery-aim]", "the start")
        named = lambda: (h := [*user.read(user.driver.s("GET", "/element/active")),  # noqa: E731
                               app.text("[data-testid=discovery-count]")]) and h[1] == h[2] and h
        role, name, _ = wait_until(named, "the place holding the focus named by the count", timeout=10)
        if role != "group" or name in ("Search again", "Searching\u2026"):
            raise AssertionError(f"the place holding the focus at the start: {role} {name!r}")
    results.check("the start puts the focus on discovery's own place, named by the count of what was found", start)

    def pair():
        # The third headset comes into range while the page searches: only what is seen
        # on the air while the adapter searches counts.
        user.bluetoothd.comes_into_range(NEW_ADDRESS, NEW_NAME)
        device = f"/org/bluez/hci0/dev_{NEW_ADDRESS.replace(':', '_')}"
        subprocess.run(["/usr/bin/python3", BONDING, user.bluetoothd.address, device, str(int(scaled(2) * 1000))],
                       check=True, timeout=scaled(30))
        user.wait(f"return !!document.querySelector('{card(NEW_ID)} [data-testid=device-pair]')", "the new headset listed")
        user.tab_to(f"{card(NEW_ID)} [data-testid=device-pair]")
        expect(user.heard(f"{card(NEW_ID)} [data-testid=device-pair]"), ["button", f"Pair: {NEW_NAME}"], "its Pair button")
        user.keys(ENTER)
        # While it pairs, every headset's button waits: the focus waits on the step.
        user.wait(f"return !!document.querySelector('{card(NEW_ID)} [data-testid=device-pair]')?.disabled", "pairing")
        holder = wait_until(lambda: (h := user.holder())["body"] is False and h, "the focus on the step while pairing",
                            timeout=10)
        expect(holder["step"], "discovery", f"the step holding the focus while pairing: {holder}")
        # Paired, the card's Connect takes the place of its Pair, and the focus with it.
        expect(user.focus_on(f"{card(NEW_ID)} [data-testid=device-connect]", "paired"), ["button", f"Connect: {NEW_NAME}"],
               "the control holding the focus once paired")
    results.check("Pair from the keyboard: the focus waits on the step while pairing, then on the card's Connect", pair)

    def failed_connect():
        opened = f"{card(SILENT_ID)} [data-testid=device-connect]"
        user.tab_to(opened)
        expect(user.heard(opened), ["button", f"Open: {SILENT_NAME}"], "the silent headset's Open button")
        user.keys(ENTER)
        wait_until(lambda: user.silent.connected() > 0, "the program's connect at the silent headset")
        # The notice is read as it shows: the headset and its state.
        expect(user.focus_on("[data-testid=discovery-connecting] [role=status]", "while connecting"),
               ["status", f"{SILENT_NAME} Connecting…"], "the notice holding the focus while connecting")
        expect(app.unheard(), [], "what is read wrongly while connecting")
        user.silent.let_go()
        user.wait("return !!document.querySelector('[data-testid=discovery-error]')", "the connect's failure shown")
        expect(user.focus_on(opened, "after the failed connect"), ["button", f"Open: {SILENT_NAME}"],
               "the control holding the focus after the failed connect")
        # Five entries (the dongle and four headsets) reach below the window's edge: the
        # failure's line comes into view under them all the same, the focus left where it is.
        expect(app.js("return [innerWidth, innerHeight, document.querySelector('[data-testid=discovery-count]').textContent]"),
               [1024, 720, "5 devices"], "the window and the entries listed")
        user.wait("""const r = document.querySelector('[data-testid=discovery-error]').getBoundingClientRect();
                     const sheet = document.querySelector('main.sheet').getBoundingClientRect();
                     return r.top >= Math.max(0, sheet.top) && r.bottom <= Math.min(innerHeight, sheet.bottom);""",
                  "the failure's line within the window", 10)
        expect(user.focus_on(opened, "with the failure in view"), ["button", f"Open: {SILENT_NAME}"],
               "the control holding the focus with the failure in view")
    results.check("Enter on Open: the focus waits on the connecting notice, and after a failed connect is back on Open",
                  failed_connect)

    def search_again():
        search = "[data-testid=discovery-search]"
        user.tab_to(search)
        user.keys(ENTER)
        # While the search runs its button waits: the row of the search holds the focus, not
        # the first card, where one more Enter would connect.
        user.wait(f"return document.querySelector('{search}').disabled", "the search under way")
        role, name = user.focus_on("[data-testid=view-discovery] .meta", "while searching")
        expect(role, "group", f"the role of what holds the focus while searching ({name!r})")
        expect(user.focus_on(search, "the search done", timeout=60), ["button", "Search again"],
               "the control holding the focus once the search is done")
    results.check("Enter on Search again: the focus waits on the search's row, then is back on its button", search_again)

    def connect():
        opened = f"{card(DEVICE_ID)} [data-testid=device-connect]"
        user.tab_to(opened)
        user.keys(ENTER)
        user.wait_step("app")
        user.shown_tab("lab")
        user.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
                  "the headset connected")
        # The notice of a first connection comes up over the Lab tab. The dot on the Sound tab
        # (its new soundscape not yet seen) is read with the tab's name.
        user.wait("return !!document.querySelector('[data-testid=new-soundscapes]')", "the new soundscapes' notice")
        user.focus_on("[data-testid=new-soundscapes] button", "the notice open")
        expect(user.heard("[data-tab=sound]"), ["tab", "Sound New"], "the Sound tab with its dot")
        # Two controls of the Lab tab say what they are about.
        expect([user.heard("[data-testid=firmware-check]"), user.heard("[data-testid=headset-codec]")],
               [["button", "Check: Firmware"], ["button", "Codec: AAC"]], "the firmware check and the codec")
        # Meanwhile the catalogue offers a newer firmware: its notice waits for this one.
        user.catalogue.release(100)
        user.wait("return !!document.querySelector('[data-tab=lab] [data-testid=tab-dot]')", "the newer firmware offered")
        listen = "[data-testid=new-soundscapes-listen]"
        user.tab_to(listen)
        expect(user.heard(listen), ["button", "Listen"], "the notice's Listen")
        user.keys(ENTER)
        user.shown_tab("sound")
        # The firmware's notice comes up at once, over the row the focus was sent to; Escape
        # puts it off.
        user.focus_on("[data-testid=fw-notice] button", "the firmware's notice")
        user.keys(ESCAPE)
        user.wait("return !document.querySelector('[data-testid=fw-notice]')", "the firmware's notice closed")
        # The focus goes to the row of the track listened to, read as it shows, and not to the
        # player's "Previous" or its position, where one more Enter or arrow would act.
        row = f"[data-testid=sound-row][data-id={NEW_TRACK}]"
        role, name = user.focus_on(row, "Listen in the notice, then Escape on the firmware's notice")
        expect([role, name.split()[0]], ["listitem", "Rain"], f"the row holding the focus ({name!r})")
        expect(app.js("return !!document.querySelector('[data-testid=sound-prev]')"), True, "the player's Previous shown")
        # The track's download fails here (the test's server has no such file); its notice is
        # put away, as a user would, and the focus stays on the row.
        user.wait("return !!document.querySelector('[data-testid=toast][data-kind=error]')", "the download's failure")
        app.js("document.querySelectorAll('[data-testid=toast] .dismiss').forEach((b) => b.click()); return 1;")
        user.wait("return !document.querySelector('[data-testid=toast]')", "the notice put away")
        expect(user.focus_on(row, "a moment later"), [role, name], "the control holding the focus a moment later")
        expect(app.unheard(), [], "what is read wrongly on the Sound tab")
        # Back to the Lab tab by its shortcut: the focus on the tab, read with its dot.
        user.keys("Control", "1")
        user.shown_tab("lab")
        expect(user.focus_on("[role=tab][data-tab=lab]", "Ctrl+1"), ["tab", "Lab New firmware available"],
               "the control holding the focus")
    results.check("Enter on Open opens the Lab tab; Listen in the notice of new soundscapes puts the focus on the "
                  "track's row, also past the firmware's notice that comes up at once", connect)

    def switch_waits():
        switch = "[data-testid=switch-headset]"
        user.wait(f"return !!document.querySelector('{switch}')", "the switch button")
        user.tab_to(switch)
        user.keys(ENTER)
        user.focus_on("[data-testid=switch-menu] [role=menuitem]", "the switcher's menu")
        for _ in range(4):
            if user.js(f"return document.activeElement?.dataset.id === '{SILENT_ID}'"):
                break
            user.keys(ARROW_DOWN)
        user.keys(ENTER)
        state = "[data-testid=headset-state]"
        switching = f"Switching to {SILENT_NAME}\u2026"
        user.wait(f"return document.querySelector('{state}')?.textContent.trim() === {switching!r}", "the switch under way")
        wait_until(lambda: user.silent.connected() > 0, "the program's connect at the silent headset")
        # While the other headset keeps the program waiting, the state blinks at the page's
        # pace for a wait (no turning sweep: that is a firmware update's); it is a live region,
        # said as it changes.
        expect(app.motion(state, switching, "the switch waiting"), [True, "blink", "1.6s", "infinite"],
               "the state while the switch waits")
        expect(app.js("return document.querySelectorAll('[data-testid=headset-card] .sweep').length"), 0,
               "sweeps on the headset's card")
        expect([user.heard(state)[0], app.text(state).strip()], ["status", switching], "the headset's state line")
        # The headset goes away for good (its socket closed, no more connects taken), and the
        # user leaves the wait by the back arrow.
        user.silent.stop()
        app.js("document.querySelector('[data-testid=back]').focus(); return 1;")
        user.keys(ENTER)
        app.js("document.querySelector('[data-testid=disconnect-confirm] .btn.primary')?.click(); return 1;")
        user.wait_step("discovery")
        app.js("document.querySelectorAll('[data-testid=toast] .dismiss').forEach((b) => b.click()); return 1;")
    results.check("a switch to a headset that keeps the program waiting blinks its state, which is said as it changes",
                  switch_waits)

    def notice_at_connect():
        opened = f"{card(DEVICE_ID)} [data-testid=device-connect]"
        tiles = "[...document.querySelectorAll('[data-testid=noise-card] .tile')].map((t) => t.getAttribute('aria-pressed'))"
        for close in ("Escape", "Later"):
            if close == "Later":
                app.js("document.querySelector('[data-testid=back]').focus(); return 1;")
                user.keys(ENTER)
                app.click("[data-testid=disconnect-confirm] .btn.primary")
                user.wait_step("discovery")
            # The page started again meets the newer firmware once more: its notice comes up
            # as the connect opens the Lab tab.
            app.js("localStorage.removeItem('tamri.fwNotice.seen'); window.__before = 1; location.reload(); return 1;")
            user.wait("return !window.__before && document.documentElement.dataset.ready === '1'", "the page started again")
            user.wait_step("discovery")
            user.wait(f"return document.querySelector('{opened}')?.disabled === false", "the headset's Open")
            user.tab_to(opened)
            user.keys(ENTER)
            user.wait_step("app")
            user.shown_tab("lab")
            user.focus_on("[data-testid=fw-notice] button", "the firmware's notice at connect")
            # The headset's noise control off: an Enter on the Lab's first tile would turn it on.
            expect(user.driver.invoke("anc_set_mode", {"mode": "off"}), ("ok", None), "the noise control off")
            user.wait(f"return {tiles}.join() === 'false,false,true'", "the noise tiles with Off pressed")
            if close == "Escape":
                user.keys(ESCAPE)
            else:
                later = "[data-testid=fw-notice] .btn.secondary"
                user.tab_to(later)
                expect(user.heard(later), ["button", "Later"], "the notice's Later")
                user.keys(ENTER)
            user.wait("return !document.querySelector('[data-testid=fw-notice]')", "the firmware's notice closed")
            # The Lab's own first place, which says which headset is connected: not a noise
            # tile, where one more Enter changes the headset's mode.
            role, name = user.focus_on("[data-testid=headset-card]", f"{close} on the notice at connect")
            expect([role, name], ["group", app.text("[data-testid=headset-name]").strip()], "the place holding the focus")
            user.keys(ENTER)
            expect([app.js(f"return {tiles}"), user.holder()["testid"]], [["false", "false", "true"], "headset-card"],
                   f"the noise tiles and the focus after one more Enter ({close})")
            status, snapshot = user.driver.invoke("get_device_snapshot")
            expect([status, snapshot["state"]["anc"]["active"]], ["ok", "off"], f"the headset's mode ({close})")
    results.check("a notice that comes up as a connect opens the Lab tab, closed by Escape or Later, leaves the focus "
                  "on the headset's card: one more Enter changes no mode", notice_at_connect)

    def tab_shortcut():
        user.tab_to("[data-testid=headset-codec]")
        user.keys("Control", "3")
        user.shown_tab("sound")
        user.wait("return !!document.querySelector('[data-testid=sound-prev]')", "the player shown")
        # On the chosen tab, as the tab bar's arrows leave it: never on the player's first
        # control, where one more Enter changes the track.
        expect(user.focus_on("[role=tab][data-tab=sound]", "Ctrl+3"), ["tab", "Sound"], "the control holding the focus")
        expect(user.focus_on("[role=tab][data-tab=sound]", "a moment later"), ["tab", "Sound"],
               "the control holding the focus a moment later")
        user.keys(ARROW_LEFT)
        user.shown_tab("eq")
        expect(user.focus_on("[role=tab][data-tab=eq]", "ArrowLeft in the tab bar"), ["tab", "EQ"],
               "the control holding the focus")
        user.keys("Control", "1")
        user.shown_tab("lab")
        user.focus_on("[role=tab][data-tab=lab]", "Ctrl+1")
    results.check("a tab chosen with Ctrl and its number takes the focus itself, as the tab bar's arrows do",
                  tab_shortcut)

    def lab_names():
        user.tab_to("[data-testid=row-name]")
        user.keys(ENTER)
        try:
            user.focus_on("[data-testid=name-input]", "the name dialog")
            expect(app.unheard(), [], "what is read wrongly on the Lab tab and in its name dialog")
            # The name field is named by its label, not also by the name in it and the model after it.
            expect(user.heard("[data-testid=name-input]"), ["textbox", "Name"], "the name field")
        finally:
            user.keys(ESCAPE)
            user.wait("return !document.querySelector('[data-testid=name-dialog]')", "the name dialog closed")
        expect(app.heard("return document.querySelector('[data-testid=noise-anc]').parentElement"), ["group", "Sound"],
               "the noise control's tiles")
    results.check("the Lab tab and its name dialog read as they show: the noise tiles a named group, the name field "
                  "by its label", lab_names)

    def auracast():
        user.tab_to("[data-testid=row-auracast]")
        user.keys(ENTER)
        # The view takes the focus on its heading: its first control, the search, would start
        # the headset searching at one more Enter.
        expect(user.focus_on("[data-testid=view-auracast] h1", "the Auracast view"), ["heading", "Auracast"],
               "the Auracast view's own place")
        one_more_enter(user.driver, "the Auracast view opened", headset=sim)
        user.tab_to("[data-testid=auracast-scan]")
        expect(user.heard("[data-testid=auracast-scan]"), ["button", "Search: Auracast"], "the Auracast view's first control")
        user.keys(ENTER)
        user.wait("return document.querySelector('[data-testid=auracast-scan]').textContent.trim() === 'Stop'",
                  "the search under way")
        expect(user.heard("[data-testid=auracast-scan]"), ["button", "Stop: Auracast"], "the search's stop")
        user.keys(ENTER)
        user.wait("return document.querySelector('[data-testid=auracast-scan]').textContent.trim() === 'Search'",
                  "the search stopped")
        expect(app.unheard(), [], "what is read wrongly on the Auracast view")
        app.js("document.querySelector('[data-testid=back]').focus(); return 1;")
        user.keys(ENTER)
        user.wait("return !!document.querySelector('[data-testid=view-lab]')", "back on the Lab tab")
        # Back where the view was opened: its row, not the header's arrow or the tab's first control.
        role, name = user.focus_on("[data-testid=row-auracast]", "back from the Auracast view")
        expect([role, name.startswith("Auracast")], ["button", True], f"the control holding the focus ({name!r})")
    results.check("the Auracast search says what it searches for, and its view takes the focus on its heading; Back "
                  "returns it to the view's row", auracast)

    def pending():
        blinking = [True, "blink", "1.6s", "infinite"]
        state = "[data-testid=headset-state]"
        # The headset's link drops while its socket is away: the program tries again every
        # few seconds, and the card says so, blinking, until the socket is back.
        away = user.socket + ".away"
        os.rename(user.socket, away)
        try:
            expect(sim.control({"cmd": "drop"}), "ok", "the link dropped")
            expect(app.motion(state, "Reconnecting to the headphones\u2026", "the link lost", timeout=10), blinking,
                   "the state while the program reconnects")
        finally:
            os.rename(away, user.socket)
        user.wait(f"return document.querySelector('{state}')?.textContent.trim() === 'Connected'", "connected again")
        expect(app.motion(state, "Connected", "connected again"), [False, "none", "0s", "1"], "the state once connected")
        # The firmware's check while the catalogue keeps it waiting: its words blink.
        while user.catalogue.acquire(blocking=False):
            pass
        try:
            app.click("[data-testid=firmware-check]")
            expect(app.motion("[data-testid=firmware-check] span", "Checking\u2026", "the check waiting"), blinking,
                   "the check's words while it waits")
        finally:
            user.catalogue.release(100)
        # It offers the newer firmware; its preparation is put off.
        app.click("[data-testid=fw-prep] .btn.secondary")
        user.wait("return !document.querySelector('[data-testid=fw-prep]')", "the preparation closed")
    results.check("a link that drops and the firmware's check blink their pending states on the Lab tab", pending)

    def settings_back():
        app.js("document.querySelector('[data-testid=gear]').focus(); return 1;")
        user.keys(ENTER)
        user.wait_step("settings")
        for key, name, shown in (("settings.manual", "User guide", "manual"), ("settings.terms", "Terms of use", "terms"),
                                 ("settings.privacy", "Privacy policy", "privacy"),
                                 ("settings.notices", "Open-source notices", "notices"),
                                 ("settings_feedback", "Send feedback", "feedback")):
            row = f"[data-testid='settings-{key}']"
            user.tab_to(row)
            user.keys(ENTER)
            user.wait_step(shown)
            user.focus_on(f"[data-step={shown}] main *", f"the page {name}")
            app.js("document.querySelector('[data-testid=back]').focus(); return 1;")
            user.keys(ENTER)
            user.wait_step("settings")
            # Back on the row that opened the page, not on the settings' first row.
            expect(user.focus_on(row, f"back from {name}"), ["button", name], "the control holding the focus")
            expect(user.focus_on(row, f"a moment after coming back from {name}"), ["button", name],
                   "the control holding the focus a moment later")
        app.js("document.querySelector('[data-testid=gear]').focus(); return 1;")
        user.keys(ENTER)
        user.wait_step("app")
    results.check("Back from each page of the settings returns the focus to the row that opened it", settings_back)

    def game():
        user.keys("Control", "4")
        user.shown_tab("mine")
        user.focus_on("[data-testid=sweeper-intro] button", "the game's introduction")
        user.keys(ESCAPE)
        user.wait("return !document.querySelector('[data-testid=sweeper-intro]')", "the introduction closed")
        # Back on the tab chosen by its shortcut, not on a tile, where an Enter would open it.
        expect(user.focus_on("[role=tab][data-tab=mine]", "the introduction closed"), ["tab", "Game"],
               "the control holding the focus")
        user.tab_to("[data-testid=sweeper-board] [role=gridcell]")
        expect(user.read(user.driver.s("GET", "/element/active")), ["gridcell", "Unchecked (1, 1)"], "the board's first tile")
        user.keys("\ue015")  # ArrowDown
        user.keys("\ue014")  # ArrowRight
        expect(user.read(user.driver.s("GET", "/element/active")), ["gridcell", "Unchecked (2, 2)"], "the next tile")
    results.check("Escape on the game's introduction leaves the focus on the game's tab chosen by Ctrl+4; the board's "
                  "tiles say which they are", game)

    def codec_opens_dongle():
        status, listed = user.driver.invoke("list_dongles")
        expect(status, "ok", "list_dongles")
        dongle_id = listed[0]["deviceId"]

        def mode(name):
            expect(user.driver.invoke("dongle_set_mode", {"device_id": dongle_id, "mode": name, "transport": "auto"}),
                   ("ok", "applied"), f"the dongle set to {name}")
        # The dongle in Gaming: an Enter on the first tile, "High quality", would change it.
        mode("gaming")
        try:
            user.keys("Control", "1")
            user.shown_tab("lab")
            user.tab_to("[data-testid=headset-codec]")
            user.keys(ENTER)
            user.focus_on("[data-testid=codec-dialog] button", "the codec dialog")
            expect(app.unheard(), [], "what is read wrongly in the codec dialog")
            opener = "[data-testid=codec-dialog] .btn.primary"
            user.tab_to(opener)
            expect(user.heard(opener), ["button", "Open the dongle"], "the dialog's way to the dongle")
            user.keys(ENTER)
            user.shown_tab("dongle")
            # The tab opens on its row of modes, where an Enter changes nothing: not on a tile,
            # where it would change the mode once another is in use.
            user.wait("return document.querySelector('[data-mode=gaming]')?.getAttribute('aria-pressed') === 'true'",
                      "the dongle shown in gaming")
            expect(user.focus_on("[data-testid=dongle-mode-tiles]", "the dongle opened from the codec dialog"),
                   ["group", "Mode"], "the control holding the focus")
            one_more_enter(user.driver, "the dongle opened from the codec dialog", headset=sim, dongle=dongle)
        finally:
            app.js("document.querySelector('[data-testid=codec-dialog] .btn.secondary')?.click(); return 1;")
            mode("hq")
        user.wait("return document.querySelector('[data-mode=hq]')?.getAttribute('aria-pressed') === 'true'"
                  " && !document.querySelector('[data-mode=hq]').disabled", "the dongle back in high quality")
    results.check("Open the dongle in the codec dialog lands on the dongle's row of modes, where one more Enter changes "
                  "nothing", codec_opens_dongle)

    def dongle_mode_with_enter():
        # The dongle takes a while to answer the change: meanwhile every tile waits.
        expect(dongle.control({"cmd": "script", "opcode": 0x10, "delay_ms": int(scaled(1.5) * 1000)}), {"ok": True},
               "the change's answer delayed")
        gaming = "[data-mode=gaming]"
        user.keys("Control", "5")
        user.shown_tab("dongle")
        user.tab_to(gaming)
        user.keys(ENTER)
        user.wait(f"return document.querySelector('{gaming}').disabled", "the change under way")
        expect(user.focus_on("[data-testid=dongle-mode-tiles]", "while the mode changes"), ["group", "Mode"],
               "the control holding the focus while the mode changes")
        user.wait(f"return document.querySelector('{gaming}').getAttribute('aria-pressed') === 'true'", "the dongle in gaming",
                  timeout=30)
        expect(user.focus_on(gaming, "the mode changed"), ["button", "Gaming"], "the control holding the focus once changed")
        one_more_enter(user.driver, "a mode chosen from the keyboard", dongle=dongle)
        status, listed = user.driver.invoke("list_dongles")
        expect(status, "ok", "list_dongles")
        expect(user.driver.invoke("dongle_set_mode", {"device_id": listed[0]["deviceId"], "mode": "hq", "transport": "auto"}),
               ("ok", "applied"), "the dongle back in high quality")
        user.wait("return document.querySelector('[data-mode=hq]')?.getAttribute('aria-pressed') === 'true'"
                  " && !document.querySelector('[data-mode=hq]').disabled", "the dongle shown in high quality")
    results.check("Enter on a mode tile: the tiles' row holds the focus while the dongle changes, then the tile",
                  dongle_mode_with_enter)

    def microphone_hints():
        user.keys("Control", "5")
        user.shown_tab("dongle")
        user.tab_to("[data-testid=dongle-mic-info]")
        user.keys(ENTER)
        user.focus_on("[data-testid=dongle-mic-dialog] button", "the microphone information")
        try:
            # Its hints are three of a kind, each a sentence that says what helps; the only
            # button's text is the dialog's own button.
            dialog = "document.querySelector('[data-testid=dongle-mic-dialog]')"
            expect(app.js(f"return [...{dialog}.querySelectorAll('li')].map((li) => li.textContent.trim())"),
                   ["Mute the microphone on the computer instead, and the headphones stay quiet.",
                    "The headphones' own mute button works either way.",
                    "Unmuting in the meeting app stops the reminder."], "the microphone's hints")
            expect(app.labels("[data-testid=dongle-mic-dialog] button"), ["OK"], "the dialog's buttons")
            expect(app.unheard(), [], "what is read wrongly in the microphone information")
        finally:
            user.keys(ESCAPE)
            user.wait("return !document.querySelector('[data-testid=dongle-mic-dialog]')", "the information closed")
    results.check("the dongle's microphone information lists its hints as hints, with OK its only button",
                  microphone_hints)

    def dongle_update():
        user.keys("Control", "5")
        user.shown_tab("dongle")
        user.wait("return !!document.querySelector('[data-testid=dongle-open-headset]')", "the dongle's headset")
        status, listed = user.driver.invoke("list_dongles")
        peer = listed[0]["live"]["peer"]["name"] if status == "ok" and listed and listed[0].get("live") else None
        if not peer:
            raise AssertionError(f"the dongle's headset has no name: {listed!r}")
        expect([user.heard("[data-testid=dongle-firmware]"), user.heard("[data-testid=dongle-open-headset]")],
               [["button", "Check: Firmware"], ["button", f"Headphone settings: {peer}"]], "the dongle tab's buttons")
        tiles = [app.heard(f"return document.querySelector('[data-{tile}]').parentElement") for tile in ("mode=hq", "policy=auto")]
        expect(tiles, [["group", "Mode"], ["group", "Link"]], "the dongle's rows of tiles")
        expect(app.unheard(), [], "what is read wrongly on the dongle tab")
        user.tab_to("[data-testid=dongle-firmware]")
        user.keys(ENTER)
        user.wait("return document.querySelector('[data-testid=dongle-update]')?.dataset.stage === 'checked'",
                  "the dongle's firmware checked")
        user.tab_to("[data-testid=dongle-update-start]")
        user.keys(ENTER)
        user.wait("return document.querySelector('[data-testid=dongle-update]')?.dataset.stage === 'running'",
                  "the dongle's update running")
        role, _ = user.focus_on("[data-testid=dongle-update] h1", "the dongle's update started")
        expect(role, "heading", "the role of what holds the focus")
        user.wait("return document.querySelector('[data-testid=dongle-update]')?.dataset.stage === 'done'",
                  "the dongle's update done", timeout=90)
        expect(user.holder()["body"], False, "the focus on the page's body once the update is done")
        expect(app.unheard(), [], "what is read wrongly once the dongle's update is done")
        user.tab_to("[data-testid=dongle-update] .btn")
        user.keys(ENTER)
        user.wait("return !!document.querySelector('[data-testid=view-dongle]')", "back on the dongle's card")
        # Back where the view was opened, not on a mode tile, where one more Enter changes the mode.
        expect(user.focus_on("[data-testid=dongle-firmware]", "back from the finished update"),
               ["button", "Check: Firmware"], "the control holding the focus")
    results.check("the dongle tab names what it checks, whose settings it opens and its rows of tiles; a started update "
                  "keeps the focus on its view, and its Back returns it to the firmware check", dongle_update)

    def headset_update(name, knobs):
        """Picks a local upgrade file for the headset and starts installing it, the headset
        scripted by `knobs`."""
        image = upgrade_file(6000, 3)
        path = os.path.join(user.home, f"{name}.bin")
        with open(path, "wb") as f:
            f.write(image)
        expect(sim.control(dict(headset_script(user.home, image, **knobs), cmd="upgrade")), "ok", "headset scripted")
        user.keys("Control", "1")
        user.shown_tab("lab")
        app.click("[data-testid=row-about]")
        user.wait("return !!document.querySelector('[data-testid=install-file-input]')", "the device facts")
        user.driver.choose_file("[data-testid=install-file-input]", path)
        app.click("[data-testid=file-continue]")
        app.click("[data-testid=fw-start]")

    def close_during_update():
        headset_update("cancelled", {"warnings": [BATTERY_LOW]})
        question = "[data-testid=confirm-battery-low] button"
        user.focus_on(question, "the headset's battery question")
        # Closing the window while the update waits on its question: the program stays, and
        # its dialog starts on the action that keeps the update running.
        app.js("window.close(); return 1;")
        user.wait("return !!document.querySelector('[data-testid=close-blocked]')", "the close-blocked dialog")
        expect(app.js("return document.querySelector('[data-testid=close-blocked] .btn.secondary').disabled"), False,
               "Cancel update usable meanwhile")
        expect(user.focus_on("[data-testid=close-continue]", "the close-blocked dialog", timeout=5),
               ["button", "Continue update"], "the control holding the focus")
        user.keys(ENTER)
        user.wait("return !document.querySelector('[data-testid=close-blocked]')", "the close-blocked dialog closed")
        expect(user.step(), "updating", "the step once the dialog is closed")
        user.focus_on(question, "the close-blocked dialog closed")
    results.check("closing the window during a headset update opens its dialog on Continue update, and Enter there "
                  "keeps the update", close_during_update)

    def cancelled():
        if user.step() != "updating":
            headset_update("cancelled", {"warnings": [BATTERY_LOW]})
        user.focus_on("[data-testid=confirm-battery-low] button", "the headset's battery question")
        # Under the question, the step's large line, which holds the focus while the update
        # runs, is its heading, read as it shows.
        shown = app.text("[data-testid=update-percent]").strip()
        expect(app.heard("return document.querySelector('[data-testid=update-percent]')"), ["heading", shown],
               "the updating step's large line")
        expect(app.unheard(), [], "what is read wrongly on the updating step")
        user.keys(ENTER)
        user.wait_step("cancelled", timeout=60)
        expect(user.focus_on("[data-testid=update-done]", "the cancelled step"), ["button", "Done"],
               "the control holding the focus")
        user.keys(ENTER)
        user.shown_tab("lab")
        user.focus_on("[data-testid=headset-card]", "back on the Lab tab")
    results.check("a headset update cancelled from the keyboard lands on its Done, and Done on the Lab tab's own place",
                  cancelled)

    def failure():
        headset_update("failed", {"faults": [{"step": "start", "kind": "device_error", "code": 0x30}]})
        user.wait_step("failure", timeout=60)
        expect(user.focus_on("[data-testid=update-retry]", "the failure step"), ["button", "Try again"],
               "the control holding the focus")
    results.check("a failed headset update lands the focus on its Retry", failure)

    def feedback():
        user.wait_step("failure")
        user.tab_to("[data-testid=view-failure] .pane .btn")
        user.keys(ENTER)
        user.wait_step("feedback")
        expect(user.focus_on("#feedback-name", "the feedback step"), ["textbox", "Name"], "the field holding the focus")
        expect(app.unheard(), [], "what is read wrongly on the feedback step")
        # The message box is named by its label, not by the report written into it.
        report = app.js("return document.querySelector('#feedback-message').value")
        if "Device info:" not in report:
            raise AssertionError(f"the report in the message box: {report!r}")
        expect(user.heard("#feedback-message"), ["textbox", "Message"], "the message box")
        user.tab_to("[data-testid=step-feedback] button[type=submit]")
        user.keys(ENTER)
        expect(user.focus_on("#feedback-name", "a send without name and address"), ["textbox", "Name"],
               "the field holding the focus")
        errors = app.js("""
            return ['#feedback-name', '#feedback-email', '#feedback-message'].map((s) => {
              const f = document.querySelector(s);
              const d = f.getAttribute('aria-describedby');
              return [f.getAttribute('aria-invalid'), d ? document.getElementById(d)?.textContent : null];
            });""")
        expect(errors, [["true", "Enter your name."], ["true", "Enter your email address."], [None, None]],
               "each field's mark and description")
        expect([user.heard("[data-testid=error-name]")[0], user.heard("[data-testid=error-email]")[0]], ["alert", "alert"],
               "the errors' roles")
    results.check("the feedback step takes the focus to its name; its errors are alerts tied to their fields, and "
                  "the focus goes to the first", feedback)

    def feedback_back():
        user.wait_step("feedback")
        app.js("document.querySelector('[data-testid=back]').focus(); return 1;")
        user.keys(ENTER)
        user.wait_step("failure")
        # Back on the control that opened the form, not on Try again, where one more Enter
        # starts the update again.
        expect(user.focus_on("[data-testid=update-send-log]", "back from the feedback form"), ["button", "Send the log"],
               "the control holding the focus")
    results.check("Back from the feedback form returns the focus to the failed update's Send the log", feedback_back)


if __name__ == "__main__":
    sys.exit(main())
