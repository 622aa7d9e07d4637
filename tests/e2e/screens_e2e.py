#!/usr/bin/env python3
"""End to end: every main screen of the page in the real window, in the light and in the
dark appearance, with the pictures it shows. Screenshots are kept as artifacts:
<artifacts>/light/*.png and <artifacts>/dark/*.png.

bluetoothd is python3-dbusmock's bluez5 on a private bus with a connected QMX40, played by
the simulated-headset program; the simulated-dongle program serves the test build's HID
folder with a QMX70.2 behind the dongle. The page is driven by what a user clicks. Along
the way the test checks what the screens promise about their pictures and motion: every
picture shown has loaded, the header shows the wordmark, the game's introduction fits the
window with its button, the update ring turns at the page's pace around a still picture,
the discovery pulse keeps its pace, and the dongle's link comparison stacks its two
columns on a narrow window. It also walks what a new user meets: a connect that fails
(the headset's socket away meanwhile) and the one after it, the battery ring, the user
presets' menu, the game's keyboard play, the dongle's pairing request on its way, and a
file update cancelled while it sends, and each reset dialog's wait while the headset keeps
its answer, blinking. Last, on a desktop that asks for reduced motion, the search's pulse
stops, the update ring slows, and the pending states (the reset dialogs' waits, a firmware
check the store holds, a link that drops, a switch to a second headset that never answers)
stand still."""

import json
import os
import sys
import threading

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "commands"))
sys.path.insert(0, os.path.join(HERE, "..", "dongle"))
from run_e2e import expect, parse_options, run_script, scaled  # noqa: E402
from ui_e2e import EQ_GRAPH, TEXT, App  # noqa: E402
from e2e_connection import FakeBluetoothd, SimHeadset  # noqa: E402
from e2e_dongle import SimDongle  # noqa: E402
from e2e_upgrade import catalogue_branch, upgrade_file  # noqa: E402
from page_access_e2e import SILENT_ADDRESS, SILENT_ID, SILENT_NAME, SilentHeadset  # noqa: E402
from update_e2e import serve_routes  # noqa: E402

# The headset's reset words: its pairings forgotten, and the factory reset.
RESET_PAIRINGS, FACTORY_RESET = 0x3E0B, 0x3E0C
ADDRESS = "AA:BB:CC:DD:EE:FF"
DEVICE_ID = "aabbccddeeff"
DEVICE_NAME = "Office QMX40"
# Where the program asks for the QMX40's firmware, and the store's answer while it has none.
MANIFEST = "/tamri-firmwares/qmx40/firmware-manifest.json"
NO_FIRMWARE = (404, b"no firmware")


def main():
    opts = parse_options(("--sim", "the simulated-headset program"), ("--sim-dongle", "the simulated-dongle program"))
    for theme in ("light", "dark"):
        os.makedirs(os.path.join(opts.artifacts, theme), exist_ok=True)

    def body(run):
        home = run.scratch
        rfcomm = os.path.join(home, "rfcomm")
        hidraw = os.path.join(home, "hidraw")
        os.makedirs(rfcomm)
        os.makedirs(hidraw)
        bluetoothd = run.started(FakeBluetoothd(home))
        bluetoothd.add_connected_headset(ADDRESS, DEVICE_NAME)
        profile = os.path.join(home, "profile.json")
        with open(profile, "w") as f:
            f.write('{"name_model": "QMX40", "name_prefix": "Office", "eq_bands": 10}')
        sim = run.started(SimHeadset(opts.sim, os.path.join(rfcomm, ADDRESS), profile))
        run.started(SimDongle(opts.sim_dongle, hidraw))
        display = run.display()
        extra = {"DBUS_SYSTEM_BUS_ADDRESS": bluetoothd.address, "TAMRI_TEST_RFCOMM_DIR": rfcomm,
                 "TAMRI_TEST_HIDRAW_DIR": hidraw}
        app = run.started(App(opts, display, home=os.path.join(home, "app"), extra_env=extra), "close")
        Screens(app, sim, opts.artifacts, home, os.path.join(rfcomm, ADDRESS)).run(run.results)
        app.close()
        # A desktop that asks for reduced motion (GTK's animations off, which the web view
        # reports as prefers-reduced-motion), on a fresh profile. A second headset, connected,
        # keeps a switch waiting; the store has no firmware for the QMX40 until the test offers
        # one, whose answer it holds.
        reduced = os.path.join(home, "reduced")
        os.makedirs(os.path.join(reduced, "config", "gtk-3.0"))
        with open(os.path.join(reduced, "config", "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=0\n")
        silent = run.started(SilentHeadset(os.path.join(rfcomm, SILENT_ADDRESS)))
        bluetoothd.connect_headset(SILENT_ADDRESS, SILENT_NAME)
        store = os.path.join(home, "store")
        os.makedirs(store)
        catalogue = threading.Semaphore(100)
        routes = {MANIFEST: NO_FIRMWARE}
        extra = dict(extra)
        run.started(serve_routes(routes, store, extra, gates={MANIFEST: catalogue}), "shutdown")
        run.on_end(lambda: catalogue.release(100))
        app = run.started(App(opts, display, home=reduced, extra_env=extra), "close")
        screens = Screens(app, sim, opts.artifacts, reduced, os.path.join(rfcomm, ADDRESS), silent, routes, catalogue)
        run.results.check("under reduced motion the search does not pulse, the update ring turns slowly and the "
                          "pending states stand still", screens.reduced_motion)
    return run_script(body, "tamri-e2e-screens-")


class Screens:
    def __init__(self, app, sim, artifacts, home, socket=None, silent=None, routes=None, catalogue=None):
        self.app, self.sim, self.artifacts, self.home, self.socket = app, sim, artifacts, home, socket
        self.silent = silent  # a second headset, which keeps a switch to it waiting
        # What the firmware store serves, and the semaphore that lets its answers go.
        self.routes, self.catalogue = routes, catalogue
        self.theme = "light"

    # Helpers on the page.
    def js(self, script, *args):
        return self.app.js(script, *args)

    def wait(self, script, what, timeout=30):
        self.app.driver.wait_true(script, what, timeout)

    def wait_for(self, selector, timeout=30):
        self.wait(f"return !!document.querySelector({selector!r})", f"{selector} shown", timeout)

    def click(self, selector):
        # Found enabled and clicked in one step (see App.click).
        self.wait(f"const el = document.querySelector({selector!r}); if (!el || el.disabled) return false; el.click(); return true;",
                  f"{selector} shown and enabled")

    def on_tab(self, tab):
        self.wait(f"return document.querySelector('[role=tabpanel]')?.dataset.tab === '{tab}'", f"the tab {tab}")

    def dismiss_notices(self):
        """Closes the automatic notices (new soundscapes, new firmware) when one is open."""
        self.js("document.querySelector('[data-testid=new-soundscapes] .btn.secondary, [data-testid=fw-notice] .btn.secondary')"
                "?.click(); return 1;")

    def clear_toasts(self):
        self.js("document.querySelectorAll('[data-testid=toast] button').forEach((b) => b.click()); return 1;")

    def shot(self, name):
        """Waits until every picture on the screen has loaded, then keeps a screenshot; a
        screen taller than the window is kept a second time scrolled to its end."""
        self.wait("return [...document.images].every((i) => i.complete && i.naturalWidth > 0)", f"{name}: pictures loaded")
        expect(self.js("return document.documentElement.dataset.theme"), self.theme, f"{name}: appearance")
        header = self.js("const i = document.querySelector('[data-testid=app-name] img');"
                         " return i ? [i.getAttribute('src'), i.naturalWidth, i.naturalHeight] : null")
        expect(header, ["/assets/logos/tamri-wordmark-white.png", 1181, 248], f"{name}: the header's wordmark")
        self.app.opts.artifacts = os.path.join(self.artifacts, self.theme)
        self.painted()
        self.app.screenshot(f"{name}.png")
        scrolls = self.js("const m = document.querySelector('main.sheet');"
                          " return !document.querySelector('[role=dialog]') && m.scrollHeight > m.clientHeight + 40")
        if scrolls:
            self.js("const m = document.querySelector('main.sheet'); m.scrollTop = m.scrollHeight; return 1;")
            self.wait("const m = document.querySelector('main.sheet'); return m.scrollTop + m.clientHeight >= m.scrollHeight - 2",
                      f"{name}: scrolled to the end")
            self.painted()
            self.app.screenshot(f"{name}-end.png")
            self.js("document.querySelector('main.sheet').scrollTop = 0; return 1;")

    def boxes(self, selector):
        """Of each box that `selector` finds: whether its fill and border are the cards' (the
        tokens resolved on the page), its corner radius and its backdrop filter."""
        return self.js("""
            const edge = (s) => [s.borderTopWidth, s.borderTopStyle, s.borderTopColor].join(' ');
            const probe = document.createElement('div');
            probe.style.background = 'var(--v-card-bg)';
            probe.style.border = 'var(--v-card-border)';
            document.body.append(probe);
            const card = getComputedStyle(probe);
            const [fill, border] = [card.backgroundColor, edge(card)];
            probe.remove();
            return [...document.querySelectorAll(arguments[0])].map((box) => {
              const s = getComputedStyle(box);
              return [s.backgroundColor === fill, edge(s) === border, s.borderTopLeftRadius,
                      s.backdropFilter || s.webkitBackdropFilter];
            });""", selector)

    def cards(self, selector, count):
        """The boxes that `selector` finds are the page's cards: their fill, border and 24 px
        corners, and the blur behind them in the light appearance (none in the dark)."""
        blur = "blur(24px) saturate(1.2)" if self.theme == "light" else "none"
        expect(self.boxes(selector), [[True, True, "24px", blur]] * count, f"{selector}: cards")

    def chevrons(self, rows, count):
        """Every row of `rows` that opens something carries the chevron, as the settings' rows do."""
        found = self.js("return [...document.querySelectorAll(arguments[0])].map((r) => !!r.querySelector('svg[data-icon=chevron_right]'))",
                        rows)
        expect(found, [True] * count, f"chevrons of {rows}")

    def error_page(self):
        """The error page, shown for an address that names no route, in both appearances."""
        for theme in ("light", "dark"):
            self.theme = theme
            self.js(f"localStorage.setItem('tamri.appearance', '{theme}'); location.replace('/no-such-page'); return 1;")
            self.wait("return !!document.querySelector('[data-testid=error-page]')", "the error page")
            self.wait(f"return document.documentElement.dataset.theme === '{theme}'", "the appearance")
            self.app.opts.artifacts = os.path.join(self.artifacts, self.theme)
            self.painted()
            self.app.screenshot("error-page.png")
        self.js("location.replace('/'); return 1;")
        self.wait("return document.documentElement.dataset.ready === '1'", "the page again")

    def painted(self):
        """Waits for two frames, so that what the page holds is what the window shows."""
        self.app.driver.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")

    def pictures(self):
        """The addresses of the pictures on the screen."""
        return self.js("return [...document.images].map((i) => new URL(i.src).pathname)")

    # The screens.
    def run(self, results):
        results.check("the first-run screens in both appearances", self.first_run)
        for theme in ("light", "dark"):
            def app_screens(theme=theme):
                if theme == "dark":
                    self.to_dark()
                self.discovery()
                self.lab_and_auracast()
                self.eq_sound_game()
                self.dongle()
                self.updating()
                self.settings()
            results.check(f"every screen of the connected headset and the dongle, {theme}", app_screens)
        results.check("the reset dialogs mark their wait with a ring and the pressed words blinking, the dialog busy",
                      self.resets_pending)
        results.check("the error page in both appearances", self.error_page)

    def search_pulse(self):
        """Once the running search has ended, starts a new one and reads its eyebrow two
        frames later: whether it carries the pulse, and its animation's name and duration."""
        self.wait("return !document.querySelector('[data-testid=discovery-search]')?.disabled", "the search ended", 60)
        return self.app.driver.execute_async("""
            const done = arguments[0];
            document.querySelector('[data-testid=discovery-search]').click();
            requestAnimationFrame(() => requestAnimationFrame(() => {
              const e = document.querySelector('[data-testid=view-discovery] .eyebrow');
              const s = getComputedStyle(e);
              done([e.classList.contains('pulse'), s.animationName, s.animationDuration]);
            }));""")

    def reduced_motion(self):
        expect(self.js("return matchMedia('(prefers-reduced-motion: reduce)').matches"), True, "reduced motion asked for")
        self.theme = "light"
        self.app.first_run()
        self.wait_for(f"[data-testid=device-card][data-device-id={DEVICE_ID}] [data-testid=device-connect]", 60)
        expect(self.search_pulse()[:2], [True, "none"], "the searching eyebrow under reduced motion")
        self.click(f"[data-testid=device-card][data-device-id={DEVICE_ID}] [data-testid=device-connect]")
        self.app.wait_step("app", 30)
        self.on_tab("lab")
        self.dismiss_notices()
        self.resets_pending(reduced=True)
        self.pending_still()
        self.updating(reduced=True)
        self.switch_still()

    def resets_pending(self, reduced=False):
        """From the Lab tab, each reset confirmed while the headset keeps its answer: the dialog
        marks the wait with a ring beside its buttons and the pressed button's words, blinking
        at the page's pace for a wait (standing still under reduced motion), and is busy; then
        the page is on discovery, from where the headset is opened again."""
        motion = [True, "none", "0s", "1"] if reduced else [True, "blink", "1.6s", "infinite"]
        connected = "return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'"
        if self.app.step() != "app":  # from the settings, where the runs of both appearances end
            self.click("[data-testid=gear]")
            self.app.wait_step("app")
        self.click("[role=tab][data-tab=lab]")
        self.on_tab("lab")
        for row, word, confirm in (("row-reset-pairings", RESET_PAIRINGS, "reset_pairings_confirm"),
                                   ("row-factory-reset", FACTORY_RESET, "factory_reset_confirm")):
            self.wait(connected, "connected", 60)
            self.dismiss_notices()
            self.clear_toasts()
            # The headset answers the reset late (well within the program's own limit).
            late = int(min(scaled(2), 8) * 1000)
            expect(self.sim.control({"cmd": "override", "word": word, "delay_ms": late, "times": 1}), "ok", f"{row}: late")
            self.click(f"[data-testid={row}]")
            self.click("[data-testid=reset-confirm]")
            marks = [self.app.motion("[data-testid=reset-pending]", "", f"{row}: the ring while the reset waits"),
                     self.app.motion("[data-testid=reset-confirm] span", TEXT[confirm], f"{row}: the words while it waits"),
                     self.js("const d = document.querySelector('[data-testid=reset-dialog]');"
                             " return [d?.getAttribute('aria-busy'), [...d.querySelectorAll('button')].map((b) => b.disabled)]")]
            expect(marks, [motion, motion, ["true", [True, True]]], f"{row}: the dialog while the reset waits")
            if not reduced:
                self.shot(f"{row}-waiting")
            self.app.wait_step("discovery", 30)
            self.click(f"[data-testid=device-card][data-device-id={DEVICE_ID}] [data-testid=device-connect]")
            self.app.wait_step("app", 30)
            self.on_tab("lab")
        self.wait(connected, "connected again", 60)
        self.dismiss_notices()

    def pending_still(self):
        """The headset's firmware check while the store keeps it waiting, and the headset's
        link while it drops and comes back: each marked pending by the page's blink, which
        stands still."""
        state = "[data-testid=headset-state]"
        self.wait(f"return document.querySelector('{state}')?.textContent.trim() === 'Connected'", "connected")
        # The store offers a firmware and holds its answer (a refusal would go at once, with
        # its status).
        while self.catalogue.acquire(blocking=False):
            pass
        self.routes[MANIFEST] = json.dumps({"branches": [catalogue_branch("old", "Old", "0.0.1")]}).encode()
        try:
            self.click("[data-testid=firmware-check]")
            expect(self.app.motion("[data-testid=firmware-check] span", TEXT["upgrade_state_checking"], "the check waiting"),
                   [True, "none", "0s", "1"], "the check's words while it waits")
        finally:
            self.catalogue.release(100)
            self.routes[MANIFEST] = NO_FIRMWARE
        # Offered another version than the headset's, its preparation opens, and is put off (a
        # check asked after the store had stopped offering it fails instead).
        self.wait("return !document.querySelector('[data-testid=firmware-check] .blink')", "the check answered")
        self.js("document.querySelector('[data-testid=fw-prep] .btn.secondary')?.click(); return 1;")
        self.wait("return !document.querySelector('[data-testid=fw-prep]')", "the preparation closed")
        away = self.socket + ".away"
        os.rename(self.socket, away)
        try:
            expect(self.sim.control({"cmd": "drop"}), "ok", "the link dropped")
            expect(self.app.motion(state, TEXT["device.stageReconnecting"], "the link lost", timeout=10),
                   [True, "none", "0s", "1"], "the state while the program reconnects")
        finally:
            os.rename(away, self.socket)
        self.wait(f"return document.querySelector('{state}')?.textContent.trim() === 'Connected'", "connected again", 60)
        self.clear_toasts()

    def switch_still(self):
        """From the finished update back to the Lab tab, a switch to the headset that keeps
        it waiting: its state marked pending, standing still. Last of the run."""
        state = "[data-testid=headset-state]"
        self.click("[data-testid=update-done]")
        self.on_tab("lab")
        self.wait(f"return document.querySelector('{state}')?.textContent.trim() === 'Connected'", "connected again", 60)
        self.click("[data-testid=switch-headset]")
        self.click(f"[data-testid=switch-menu] [data-id='{SILENT_ID}']")
        expect(self.app.motion(state, TEXT["device.switching"].replace("{name}", SILENT_NAME), "the switch waiting"),
               [True, "none", "0s", "1"], "the state while the switch waits")
        # The run ends here, with the switch still waiting: the window is closed with it.

    def first_run(self):
        app = self.app
        app.wait_step("language")
        for theme in ("dark", "light"):
            self.theme = theme
            self.click(f"[data-appearance={theme}]")
            self.click("[data-locale=en]")
            self.shot("language")
            self.click("[data-testid=language-confirm]")
            app.wait_step("eula")
            self.shot("eula")
            if theme == "dark":
                self.click("[data-testid=back]")
                app.wait_step("language")
        self.click("[data-testid=eula-agree]")
        self.click("[data-testid=eula-continue]")
        app.wait_step("discovery")

    def to_dark(self):
        """From the settings, where the light pass ends: dark, then back to discovery."""
        self.click("[data-appearance=dark]")
        self.theme = "dark"
        self.click("[data-testid=gear]")
        self.app.wait_step("app")
        # The back arrow asks to disconnect; the discovery step ends the session.
        self.click("[data-testid=back]")
        self.click("[data-testid=disconnect-confirm] .btn.primary")
        self.app.wait_step("discovery")

    def discovery(self):
        card = f"[data-testid=device-card][data-device-id={DEVICE_ID}] [data-testid=device-connect]"
        self.wait_for(card, 60)
        self.wait_for("[data-testid=dongle-card]")
        # The search's pulse keeps the page's pace while the search runs.
        expect(self.search_pulse(), [True, "pulse", "1.8s"], "the searching pulse")
        self.wait_for(card, 60)
        self.wait("return !document.querySelector('[data-testid=discovery-search]')?.disabled", "the search ended", 60)
        shown = self.pictures()
        for picture in ("/assets/products/QMX40-hi.png", "/assets/products/dongle.webp"):
            if picture not in shown:
                raise AssertionError(f"discovery: {picture} not among {shown}")
        self.shot("discovery")
        self.failed_connect(card)
        # The next attempt clears the failure at once, and connects.
        self.click(card)
        self.wait("return !document.querySelector('[data-testid=discovery-error]')", "the failure cleared", 5)
        self.app.wait_step("app", 30)
        self.on_tab("lab")

    def failed_connect(self, card):
        """A connect while the headset's socket is away: meanwhile its row is marked and a
        card over the list names it; then the error table's text, the technical detail
        folded under its label in the text colour."""
        row = f"[data-testid=device-card][data-device-id={DEVICE_ID}]"
        away = self.socket + ".away"
        os.rename(self.socket, away)
        try:
            self.click(card)
            self.wait_for("[data-testid=discovery-connecting]")
            shown = self.js("""
                const o = document.querySelector('[data-testid=discovery-connecting]');
                const r = o.querySelector('[role=status]').getBoundingClientRect();
                const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                return [o.textContent.replace(/\\s+/g, ' ').trim(), o.contains(hit),
                        document.querySelector(arguments[0]).getAttribute('aria-busy')];""", row)
            expect(shown, [f"{DEVICE_NAME} {TEXT['discovery.connecting']}", True, "true"],
                   "the connecting card over the list, naming the headset, and its row marked")
            self.shot("discovery-connecting")
            self.wait("return !document.querySelector('[data-testid=discovery-connecting]')", "the connect ended", 60)
        finally:
            os.rename(away, self.socket)
        line = self.js("""
            const line = document.querySelector('[data-testid=discovery-error]');
            const message = line.querySelector('.message');
            const details = line.querySelector('details');
            const colour = (e) => getComputedStyle(e).color;
            const probe = document.createElement('span');
            probe.style.color = 'var(--v-error)';
            document.body.append(probe);
            const error = colour(probe);
            probe.remove();
            return [message.textContent, details.open, details.querySelector('summary').textContent,
                    details.querySelector('p').textContent, colour(message) === error, colour(details) !== error,
                    document.querySelector(arguments[0]).getAttribute('aria-busy')];""", row)
        errors = {v for k, v in TEXT.items() if k.startswith("err.") and not k.startswith("err.dfu.")}
        if line[0] not in errors | {TEXT["discovery.connectFailed"]}:
            raise AssertionError(f"the failure's message is not the error table's text: {line[0]!r}")
        if "RFCOMM" not in line[3]:
            raise AssertionError(f"the technical detail: {line[3]!r}")
        expect(line[1:3] + line[4:], [False, TEXT["err.details"], True, True, "false"],
               "the message in the error colour, the detail folded under its label in another, the row no longer marked")
        self.shot("discovery-failed")

    def lab_and_auracast(self):
        self.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'", "connected")
        self.dismiss_notices()
        self.wait("return !document.querySelector('[data-testid=new-soundscapes]')", "no notice over the Lab tab")
        expect(self.js("return new URL(document.querySelector('[data-testid=headset-card] img').src).pathname"),
               "/assets/products/QMX40-hi.png", "the Lab's picture of the QMX40")
        # The battery: a ring filled as far as the percent beside it says.
        battery = self.js("""
            const arc = document.querySelectorAll('[data-testid=headset-battery-ring] circle')[1];
            const drawn = 1 - Number(arc.getAttribute('stroke-dashoffset')) / Number(arc.getAttribute('stroke-dasharray'));
            return [Math.round(drawn * 100), parseInt(document.querySelector('[data-testid=headset-battery]').textContent, 10)];""")
        expect(battery[0], battery[1], "the battery ring filled to the percent shown")
        self.clear_toasts()
        # The headset card, the noise control and the rows: cards, as every screen's.
        self.cards("[data-testid=view-lab] > div", 3)
        self.shot("lab")
        self.chevrons("[data-testid=view-lab] [role=group] button.row", 5)
        # The switcher's menu over the Lab tab.
        if self.js("return !!document.querySelector('[data-testid=switch-headset]')"):
            self.click("[data-testid=switch-headset]")
            self.wait_for("[data-testid=switch-menu]")
            expect(self.js("const r = document.querySelector('[data-testid=switch-menu]').getBoundingClientRect();"
                           " return r.top >= 0 && r.bottom <= innerHeight"), True,
                   "the switcher's menu within the window")
            self.shot("lab-switcher")
            self.js("document.querySelector('[data-testid=switch-headset]').click(); return 1;")
            self.wait("return !document.querySelector('[data-testid=switch-menu]')", "the switcher closed")
        # A name over the limit, and a reset's warning in its paragraphs.
        self.click("[data-testid=row-name]")
        self.wait_for("[data-testid=name-input]")
        self.js("const i = document.querySelector('[data-testid=name-input]'); i.value = 'Much too long a name for any headset';"
                " i.dispatchEvent(new Event('input', { bubbles: true })); return 1;")
        self.wait("return document.querySelector('[data-testid=name-check]').classList.contains('error')", "the name too long")
        self.shot("lab-name-too-long")
        self.click("[data-testid=name-dialog] .btn.secondary")
        self.wait("return !document.querySelector('[data-testid=name-dialog]')", "the name dialog closed")
        self.click("[data-testid=row-factory-reset]")
        self.wait_for("[data-testid=reset-dialog]")
        expect(self.js("return document.querySelectorAll('[data-testid=reset-dialog] p.body').length"), 2,
               "the factory reset warning's paragraphs")
        self.shot("lab-factory-reset")
        self.click("[data-testid=reset-dialog] .btn.secondary")
        self.wait("return !document.querySelector('[data-testid=reset-dialog]')", "the reset dialog closed")
        # The device facts: the version and the button beside it apart.
        self.click("[data-testid=row-about]")
        self.wait_for("[data-testid=install-file]")
        gap = self.js("""const v = document.querySelector('[data-testid=facts-firmware]').getBoundingClientRect();
                         const b = document.querySelector('[data-testid=install-file]').getBoundingClientRect();
                         return b.top >= v.bottom ? 'below' : Math.round(b.left - v.right);""")
        if gap != "below" and gap < 8:
            raise AssertionError(f"the version and its button in the device facts {gap} px apart")
        self.shot("lab-facts")
        self.click("[data-testid=facts-close]")
        self.wait("return !document.querySelector('[data-testid=facts-dialog]')", "the device facts closed")
        self.click("[data-testid=row-auracast]")
        self.wait_for("[data-testid=view-auracast]")
        self.cards("[data-testid=view-auracast] > div", 2)
        self.shot("auracast")
        self.click("[data-testid=back]")
        self.wait_for("[data-testid=view-lab]")

    def eq_sound_game(self):
        if self.theme == "light":
            # Two presets of the user's, for the page to load when the tab first opens.
            presets = [{"id": "screens-flat", "name": "Flat", "gains": [0] * 10, "createdAt": 1, "model": "QMX40"},
                       {"id": "screens-evening", "name": "Evening", "gains": [2, 1.5, 1, 0, 0, 0, -1, -1.5, -2, -2],
                        "createdAt": 2, "model": "QMX40"}]
            expect(self.app.driver.invoke("eq_presets_set", {"presets": presets}), ("ok", None), "eq_presets_set")
        self.click("[data-tab=eq]")
        self.on_tab("eq")
        self.wait_for("[data-testid=eq-default] img")
        expect(self.js("return new URL(document.querySelector('[data-testid=eq-default] img').src).pathname"),
               f"/assets/eq-default/eq-default-{self.theme}.webp", "the default card's picture for the appearance")
        sets = self.js("return [...document.querySelectorAll('[data-testid=eq-set]')].map((b) => [b.dataset.set, new URL(b.querySelector('img').src).pathname])")
        names = {"1": "studio-flat", "2": "t3kno", "3": "headbanger", "4": "street-beats", "5": "speak-and-books", "6": "classical"}
        expect(sets, [[n, f"/assets/eq-presets/{names[n]}.webp"] for n, _ in sets], "each set's picture")
        self.shot("eq")
        self.user_presets()

        self.dismiss_notices()
        self.click("[data-tab=sound]")
        self.on_tab("sound")
        self.wait_for("[data-testid=sound-row]")
        self.dismiss_notices()
        self.wait_for("[data-testid=view-sound] [data-testid=sound-picture].wide img")
        thumbs = self.js("return [...document.querySelectorAll('[data-testid=sound-row] img')].map((i) => new URL(i.src).pathname)")
        if not thumbs or not all(t.startswith("/assets/soundscapes/") and t.endswith("-thumb.webp") for t in thumbs):
            raise AssertionError(f"the soundscape thumbnails: {thumbs}")
        self.shot("sound")

        self.click("[data-tab=mine]")
        self.on_tab("mine")
        if self.theme == "dark":
            self.click("[data-testid=view-mine] .stats .btn.secondary")  # "How to play"
        self.wait_for("[data-testid=sweeper-intro]")
        # The introduction fits the window: nothing to scroll, its button in view.
        fits = self.js("""
            const s = document.querySelector('[data-testid=sweeper-intro]');
            const b = s.querySelector('.actions .btn').getBoundingClientRect();
            const img = s.querySelector('img');
            return [s.scrollHeight <= s.clientHeight + 1, b.bottom <= innerHeight, b.top >= 0,
                    new URL(img.src).pathname];""")
        expect(fits, [True, True, True, "/assets/game-intro/game-intro-en.webp"], "the game's introduction fits the window")
        self.shot("game-intro")
        self.click("[data-testid=sweeper-intro] .btn.primary")
        self.wait("return !document.querySelector('[data-testid=sweeper-intro]')", "the introduction closed")
        # Played from the keyboard: the arrows move the focus, F flags.
        self.js("document.querySelector('[data-testid=sweeper-board] [tabindex=\"0\"]').focus(); return 1;")
        for key in ("\ue014", "\ue014", "\ue015", "f"):  # right, right, down, F
            self.app.keys(key)
        tile = self.js("""
            const a = document.activeElement;
            const stops = document.querySelectorAll('[data-testid=sweeper-board] [tabindex="0"]');
            return [a.dataset.row, a.dataset.col, a.getAttribute('aria-label'), stops.length, getComputedStyle(a).outlineStyle];""")
        expect(tile, ["1", "2", TEXT["sweeper.flagged"] + " (2, 3)", 1, "solid"],
               "the focused tile, flagged and named by its row and column, the board's one tab stop")
        self.shot("game")

    def user_presets(self):
        """The user's presets: the one applied is marked; each has a menu of rename and
        delete over the cards below it, which Escape closes."""
        self.wait("return document.querySelectorAll('[data-testid=eq-user-preset]').length === 2", "the user's presets")
        self.click("[data-testid=eq-user-preset]")
        self.wait("return document.querySelector('[data-testid=eq-user-preset][aria-current=true]')?.textContent.trim() === 'Flat'",
                  "the applied preset marked")
        expect(self.js("return document.querySelector('[data-testid=eq-user-preset][aria-current=true] [data-icon=check]')"
                       "?.getBoundingClientRect().width > 0"), True, "the check of the applied preset")
        self.menus_in_window()
        self.click("[data-testid=eq-preset-menu-button]")
        self.wait_for("[data-testid=eq-preset-menu]")
        on_top = self.js("""
            return [...document.querySelectorAll('[data-testid=eq-preset-menu] [role=menuitem]')].map((item) => {
              item.scrollIntoView({ block: 'nearest' });
              const r = item.getBoundingClientRect();
              const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              return [item.textContent.trim(), !!hit && item.contains(hit), document.activeElement === item];
            });""")
        expect(on_top, [[TEXT["eq_preset_rename"], True, True], [TEXT["eq_preset_delete"], True, False]],
               "the menu's entries on top, the first focused")
        self.js("document.querySelector('[data-testid=eq-preset-menu]').scrollIntoView({ block: 'center' }); return 1;")
        self.shot("eq-presets")
        self.app.keys("\ue00c")  # Escape
        self.wait("return !document.querySelector('[data-testid=eq-preset-menu]')"
                  " && document.activeElement?.dataset.testid === 'eq-preset-menu-button'", "the menu closed by Escape")
        self.bubble_apart()
        # The custom set off again, as the other screens show it.
        self.click("[data-testid=view-eq] [role=switch]")
        self.wait("return document.querySelector('[data-testid=view-eq] [role=switch]').getAttribute('aria-checked') === 'false'",
                  "the custom set off")

    def menus_in_window(self):
        """In the window at its default size, each preset's menu opens where it is seen whole:
        below its button at the top of the sheet, above it at the sheet's bottom edge."""
        expect(self.js("return [innerWidth, innerHeight]"), [1024, 720], "the window's default size")
        for row in range(1, 3):
            button = f"[data-testid=eq-user-presets] li:nth-child({row}) [data-testid=eq-preset-menu-button]"
            for edge, up in (("start", False), ("end", True)):
                self.js(f"document.querySelector('{button}').scrollIntoView({{ block: '{edge}' }}); return 1;")
                self.painted()
                self.js(f"document.querySelector('{button}').click(); return 1;")
                self.wait_for("[data-testid=eq-preset-menu]")
                placed = self.js("""
                    const menu = document.querySelector('[data-testid=eq-preset-menu]');
                    const r = menu.getBoundingClientRect();
                    const seen = [...menu.querySelectorAll('[role=menuitem]')].every((item) => {
                      const b = item.getBoundingClientRect();
                      return item.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2));
                    });
                    return [menu.hasAttribute('data-up'), r.left >= 0 && r.top >= 0 && r.right <= innerWidth
                            && r.bottom <= innerHeight, seen, [r.left, r.top, r.right, r.bottom].map(Math.round)];""")
                expect(placed[:3], [up, True, True],
                       f"preset {row}'s menu, its button at the sheet's {edge} (box {placed[3]}): opened upward, "
                       "within the window, its entries on top")
                self.app.keys("\ue00c")  # Escape
                self.wait("return !document.querySelector('[data-testid=eq-preset-menu]')", "the menu closed")
        self.js("document.querySelector('main.sheet').scrollTop = 0; return 1;")

    def bubble_apart(self):
        """A QMX40 band at its top, +3.0 dB: its value bubble stands above its knob and clear of
        the "Custom EQ" label above the graph, in the window at its default size and at 900 x
        640; the scale's numbers stand outside the plot, clear of the curve."""
        band = "[data-testid=view-eq] [role=slider]"
        self.js(f"document.querySelector('{band}').focus(); return 1;")
        self.app.keys("\ue011")  # Home: the band's top
        self.wait("return document.querySelector('[data-testid=eq-bubble]')?.textContent.trim() === '+3.0 dB'",
                  "the bubble at +3.0 dB")
        self.js("document.querySelector('[data-testid=view-eq] label.row').scrollIntoView({ block: 'center' }); return 1;")
        driver = self.app.driver
        rect = driver.s("GET", "/window/rect")
        measured = {}
        try:
            for size in ((1024, 720), (900, 640)):
                if size != (1024, 720):
                    inner = self.js("return [innerWidth, innerHeight]")
                    driver.s("POST", "/window/rect", {"width": rect["width"] - inner[0] + size[0],
                                                      "height": rect["height"] - inner[1] + size[1]})
                    self.wait(f"return innerWidth === {size[0]} && innerHeight === {size[1]}", f"the window at {size}")
                self.painted()
                measured[size] = self.js(EQ_GRAPH)
                self.shot(f"eq-bubble-{size[0]}x{size[1]}")
                self.js("document.querySelector('[data-testid=view-eq] label.row').scrollIntoView({ block: 'center' }); return 1;")
        finally:
            driver.s("POST", "/window/rect", {"width": rect["width"], "height": rect["height"]})
            self.wait("return innerWidth === 1024 && innerHeight === 720", "the window at its default size again")
        expect({size: graph[:3] for size, graph in measured.items()}, {size: [True, True, True] for size in measured},
               f"the bubble above its knob, apart from the label, the scale outside the plot ({measured})")
        expect(self.js("return document.querySelector('[data-testid=view-eq] label.row').textContent.trim()"),
               TEXT["eq_custom_enable"], "the label above the graph")
        for gain in ("2", "1", "0"):  # back to 0 dB by Page Down, 1 dB a press
            self.app.keys("\ue00f")
            self.wait(f"return document.querySelector('{band}').getAttribute('aria-valuenow') === '{gain}'",
                      f"the band at {gain} dB")

    def dongle(self):
        self.click("[data-tab=dongle]")
        self.on_tab("dongle")
        self.wait_for("[data-testid=dongle-modes]")
        expect(self.js("return new URL(document.querySelector('[data-testid=dongle-picture]').src).pathname"),
               "/assets/products/dongle.webp", "the dongle's picture on its tab")
        self.shot("dongle")
        self.chevrons("[data-testid=view-dongle] button.row", 2)

        # Pairing: once asked for, the request is on its way until the dongle reports that
        # it pairs (this one never does): the button waits, a ring blinks in the status line,
        # as every pending state does (a sweep is a running update's alone).
        self.click("[data-testid=dongle-pair-open]")
        self.click("[data-testid=dongle-pair-start]")
        self.wait("const b = document.querySelector('[data-testid=dongle-pair-start]');"
                  " const r = document.querySelector('[data-testid=dongle-pair-mark]');"
                  " return b.disabled && b.getAttribute('aria-busy') === 'true' && !!r"
                  " && getComputedStyle(r).animationName === 'blink' && getComputedStyle(r).animationDuration === '1.6s'",
                  "the request on its way", 10)
        self.shot("dongle-pairing")
        self.click("[data-testid=dongle-pair] .btn.secondary")
        self.wait("return !document.querySelector('[data-testid=dongle-pair]')", "the pairing dialog closed")

        # The link comparison: side by side, and one column on a window 620 px wide or less
        # (the program's window is never that narrow, so the page's own rule is read).
        self.click("[data-testid=dongle-links-open]")
        self.wait_for("[data-testid=dongle-links] [data-column=le]")
        columns = self.js("""
            const c = [...document.querySelectorAll('[data-testid=dongle-links] [data-column]')].map((e) => e.getBoundingClientRect());
            return [c[1].left > c[0].right, Math.abs(c[1].top - c[0].top) < 1];""")
        expect(columns, [True, True], "the columns side by side on a wide window")
        narrow = self.js("""
            const grid = document.querySelector('[data-testid=dongle-links] [data-column]').parentElement;
            for (const sheet of document.styleSheets)
              for (const rule of sheet.cssRules)
                if (rule instanceof CSSMediaRule && /max-width:\\s*620px/.test(rule.media.mediaText))
                  for (const inner of rule.cssRules)
                    if (inner.selectorText && grid.matches(inner.selectorText)) return inner.style.gridTemplateColumns;
            return null;""")
        expect(narrow, "1fr", "the columns' rule for a window of 620 px or less")
        self.shot("dongle-links")
        self.click("[data-testid=dongle-links] .btn.primary")
        self.wait("return !document.querySelector('[data-testid=dongle-links]')", "the comparison closed")

        # The update view, left by the back arrow.
        self.click("[data-testid=dongle-firmware]")
        self.wait("const v = document.querySelector('[data-testid=dongle-update]'); return !!v && v.dataset.stage !== 'checking'",
                  "the dongle check answered", 60)
        self.shot("dongle-update")
        self.click("[data-testid=back]")
        self.wait_for("[data-testid=view-dongle]")

    def updating(self, reduced=False):
        """A local file update: the updating step while the headset restarts, then done.
        Before it (not under reduced motion) one that is cancelled while it sends."""
        image = upgrade_file(24000, 5)
        path = os.path.join(self.home, "qmx40-local.bin")
        with open(path, "wb") as f:
            f.write(image)
        if not reduced:
            self.cancelled(path)
        expect(self.sim.control({"cmd": "upgrade", "image_file": path, "request_size": 2000, "validation_polls": 2,
                                 "reboot_ms": 4000}), "ok", "headset scripted")
        self.start_file_update(path)
        self.wait("return /restarting|Reconnecting/.test(document.querySelector('[data-testid=update-stage]')?.textContent)",
                  "the headset restarting", 60)
        motion = self.js("""
            const ring = getComputedStyle(document.querySelector('[data-testid=update-ring]'));
            const pic = getComputedStyle(document.querySelector('[data-testid=update-picture]'));
            return [ring.animationName, ring.animationDuration, pic.animationName, pic.transform,
                    new URL(document.querySelector('[data-testid=update-picture]').src).pathname];""")
        expect(motion, ["sweep", "4s" if reduced else "1.4s", "none", "none", "/assets/products/QMX40-hi.png"],
               f"the ring turns once in {'4 s' if reduced else '1.4 s'}; the picture stays still")
        if reduced:
            self.app.wait_step("complete", 90)
            return
        self.shot("updating")
        self.app.wait_step("complete", 90)
        self.shot("complete")
        self.click("[data-testid=update-done]")
        self.on_tab("lab")
        self.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
                  "connected again", 60)

    def low_window(self):
        """On a window at its least height (640 px; the page's rule holds up to 680 px) the
        updating step tightens its spacing and fits without scrolling."""
        driver = self.app.driver
        rect = driver.s("GET", "/window/rect")
        measure = """
            const view = document.querySelector('[data-testid=view-updating]');
            const sheet = document.querySelector('main.sheet');
            return [innerHeight, parseFloat(getComputedStyle(view).rowGap), sheet.scrollHeight <= sheet.clientHeight];"""
        tall = self.js(measure)
        try:
            driver.s("POST", "/window/rect", {"width": rect["width"], "height": 640})
            self.wait("return innerHeight <= 640", "the window 640 px high")
            self.painted()
            low = self.js(measure)
            self.shot("updating-low-window")
        finally:
            driver.s("POST", "/window/rect", {"width": rect["width"], "height": rect["height"]})
            self.wait(f"return innerHeight === {tall[0]}", "the window's height again")
        expect([tall[0] > 680, low[0] <= 680, low[1] < tall[1], low[2]], [True, True, True, True],
               f"the updating step on a low window tightens and fits (tall {tall}, low {low})")

    def start_file_update(self, path):
        """Picks the file in the device facts and starts its update."""
        self.click("[data-tab=lab]")
        self.on_tab("lab")
        self.click("[data-testid=row-about]")
        self.wait_for("[data-testid=install-file-input]")
        driver = self.app.driver
        driver.choose_file("[data-testid=install-file-input]", path)
        self.click("[data-testid=file-continue]")
        self.click("[data-testid=fw-start]")
        self.app.wait_step("updating")

    def cancelled(self, path):
        """A file update that the headset stops asking for after its third part, cancelled
        there: while it sends, the percent and the headset's name show once each; the
        cancelled outcome's dot is neither the good nor the bad colour."""
        expect(self.sim.control({"cmd": "upgrade", "image_file": path, "request_size": 2000, "validation_polls": 2,
                                 "reboot_ms": 4000, "faults": [{"step": "data:3", "kind": "silence"}]}), "ok",
               "headset scripted")
        self.start_file_update(path)
        self.wait("return /^\\d+ %$/.test(document.querySelector('[data-testid=update-percent]')?.textContent.trim())",
                  "the percent shown", 60)
        lines = self.js("""
            const text = (s) => document.querySelector(s)?.textContent.trim() ?? null;
            const pct = text('[data-testid=update-percent]');
            const all = document.querySelector('[data-testid=view-updating]').innerText;
            return [text('[data-testid=update-install]'), text('[data-testid=update-stage]'),
                    all.split(pct).length - 1, all.split(arguments[0]).length - 1];""", DEVICE_NAME)
        expect(lines, [TEXT["device.install"], TEXT["device.transferring"], 1, 1],
               "while sending: the percent once, the headset's name once")
        self.shot("updating-sending")
        self.low_window()
        self.click("[data-testid=update-cancel]")
        self.app.wait_step("cancelled", 60)
        outcome = self.js("""
            const colour = (v) => {
              const probe = document.createElement('span');
              probe.style.backgroundColor = v;
              document.body.append(probe);
              const c = getComputedStyle(probe).backgroundColor;
              probe.remove();
              return c;
            };
            const dot = getComputedStyle(document.querySelector('[data-testid=update-dot]')).backgroundColor;
            return [dot !== colour('var(--v-good)') && dot !== colour('var(--v-error)'),
                    document.querySelector('[data-testid=update-message]').textContent.trim()];""")
        expect(outcome, [True, TEXT["err.dfu.cancelled"]], "the cancelled outcome's dot and message")
        self.shot("cancelled")
        self.click("[data-testid=update-done]")
        self.on_tab("lab")
        self.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
                  "connected after the cancelled update", 60)

    def settings(self):
        self.dismiss_notices()
        self.clear_toasts()
        self.click("[data-testid=gear]")
        self.app.wait_step("settings")
        self.shot("settings")
        self.chevrons("[data-testid=step-settings] button.row.nav", 6)
        self.click("[data-testid='settings-settings.terms']")
        self.app.wait_step("terms")
        self.shot("terms")
        self.click("[data-testid=back]")
        self.app.wait_step("settings")
        self.click("[data-testid='settings-settings.notices']")
        self.app.wait_step("notices")
        self.shot("notices")
        self.click("[data-testid=notices-media-icons]")
        self.wait("return document.querySelector('[data-testid=notices-media-title]')?.textContent === 'Material Symbols, Material Icons'",
                  "the icon set's entry")
        self.shot("notices-icons")
        self.click("[data-testid=back]")
        self.app.wait_step("settings")


if __name__ == "__main__":
    sys.exit(main())
