#!/usr/bin/env python3
"""End-to-end tests of the interface page in the real window: first-run steps, languages,
appearance, the licence list, the close-blocked dialog and the tab shortcuts. Each case
starts the program on a fresh profile (or restarts it on the same one) under Xvfb."""

import argparse
import base64
import os
import re
import sys
import tempfile

from run_e2e import (Results, click_element, end_process, expect, note_artifacts, press_keys, private_env,
                     remove_scratch, scaled, start_session_bus, start_webdriver, start_xvfb, stop_webdriver, stop_xvfb,
                     wait_for_driver, wait_until)

# The page's text keys, read from its English table.
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "src", "lib", "i18n", "en.js")
with open(TABLE, encoding="utf-8") as _f:
    KEYS = set(re.findall(r'^  "([^"]+)":', _f.read(), re.M))
RAW_KEY = re.compile(r"(?<![\w.@])[A-Za-z0-9_.]+(?![\w.])")


class App:
    """The program under its own WebKitWebDriver, with a profile that outlives restarts."""

    def __init__(self, opts, display, home=None, extra_env=None):
        self.opts = opts
        self.home = home or tempfile.mkdtemp(prefix="tamri-ui-e2e-")
        env = private_env(self.home, exist_ok=True)
        env["DISPLAY"] = display
        env.update(extra_env or {})
        self.bus = self.proc = self.driver = None
        try:
            self.bus, env["DBUS_SESSION_BUS_ADDRESS"] = start_session_bus(env["XDG_RUNTIME_DIR"])
            # The program's output (its log copy, the page's console) stays with its profile.
            self.proc, self.driver = start_webdriver(env, os.path.join(self.home, "program-output.log"))
            wait_for_driver(self.driver, self.proc)
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        self.driver.start(self.opts.app, ["--automation"])
        if not self.driver.wait_for("return document.documentElement.dataset.ready === '1'"):
            raise RuntimeError("the page did not start")

    def restart(self):
        self.driver.stop()
        self.start()

    def close(self, keep_home=False):
        stop_webdriver(self.driver, self.proc)
        if self.bus:
            end_process(self.bus)
        self.bus = self.proc = self.driver = None
        if not keep_home:
            remove_scratch(self.home)

    # Helpers on the page.
    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def step(self):
        return self.js("return document.querySelector('[data-testid=frame]').dataset.step")

    def wait_step(self, name, timeout=10):
        ok = self.driver.wait_for(f"return document.querySelector('[data-testid=frame]')?.dataset.step === '{name}'", timeout)
        if not ok:
            raise AssertionError(f"step {name!r} not reached; at {self.step()!r}")

    def first_run(self):
        """Chooses English and accepts the terms by real clicks: the page is then on its
        discovery step."""
        self.wait_step("language")
        for selector in ("[data-locale=en]", "[data-testid=language-confirm]"):
            click_element(self.driver, selector)
        self.wait_step("eula")
        for selector in ("[data-testid=eula-agree]", "[data-testid=eula-continue]"):
            click_element(self.driver, selector)
        self.wait_step("discovery")

    def click(self, selector, timeout=20):
        """Clicks the element once the page shows it (it may still be drawing it)."""
        if not self.driver.wait_for(f"return !!document.querySelector({selector!r})", timeout):
            raise AssertionError(f"{selector}: not shown within {scaled(timeout):.0f} s")
        self.js("const el = document.querySelector(arguments[0]); if (!el) throw new Error('no ' + arguments[0]); el.click(); return 1;",
                selector)

    def text(self, selector):
        return self.js("return document.querySelector(arguments[0])?.textContent ?? null", selector)

    def lang(self):
        return self.js("return document.documentElement.lang")

    def no_raw_keys(self):
        visible = self.js("return document.body.innerText")
        found = sorted(set(m.group(0) for m in RAW_KEY.finditer(visible)) & KEYS)
        if found:
            raise AssertionError(f"raw text keys visible: {found}")

    def keys(self, *chord):
        press_keys(self.driver, *chord)

    def emit(self, event, payload=None):
        expect(self.driver.invoke("e2e_emit", {"event": event, "payload": payload}), ("ok", True), f"emit {event}")

    def settle(self):
        """Waits (3 s at most) until the fonts are in and the entry animations have ended."""
        self.driver.execute_async("""
            const done = arguments[0];
            const finite = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
            const settled = Promise.all([document.fonts.ready, ...finite.map((a) => a.finished.catch(() => null))]);
            Promise.race([settled, new Promise((r) => setTimeout(r, 3000))]).then(() => setTimeout(() => done(true), 50));""")

    def screenshot(self, name):
        self.settle()
        png = base64.b64decode(self.driver.s("GET", "/screenshot"))
        if not png.startswith(b"\x89PNG"):
            raise AssertionError("not a PNG")
        with open(os.path.join(self.opts.artifacts, name), "wb") as f:
            f.write(png)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the end-to-end build of the program")
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    note_artifacts(opts.artifacts)
    xvfb, display = start_xvfb()
    results = Results()
    try:
        run_cases(opts, display, results)
    except Exception as e:
        results.fail("harness", e)
    finally:
        stop_xvfb(xvfb)
    return results.exit_code()


def run_cases(opts, display, results):
    app = App(opts, display)
    try:
        def first_run():
            app.wait_step("language")
            expect(app.lang(), "en", "html lang at first start")
            # The step built into the page shows with its first paint: it does not rise in
            # once the page runs, and the type face it is drawn in was asked for with the
            # page rather than found missing at the first layout.
            opening = app.js("""
                const section = document.querySelector('[data-testid=step-language]');
                const face = document.querySelector('link[rel=preload][as=font]');
                return [section.classList.contains('rise'), section.getAnimations().length,
                        face ? new URL(face.href).pathname.split('/').pop().split('.')[0] : null];""")
            expect(opening, [False, 0, "maven-pro-latin-wght-normal"], "first screen: rise, animations, face asked for")
            app.no_raw_keys()
            app.screenshot("step-1-language.png")
            app.click("[data-locale=fi]")
            expect(app.lang(), "fi", "html lang after choosing Finnish")
            expect(app.text("[data-testid=step-language] h1"), "Valitse kieli", "language title in Finnish")
            app.no_raw_keys()
            app.click("[data-locale=de]")
            expect(app.lang(), "de", "html lang after choosing German")
            app.no_raw_keys()
            app.click("[data-locale=en]")
            app.click("[data-testid=language-confirm]")
            app.wait_step("eula")
            app.no_raw_keys()
            app.screenshot("step-2-eula.png")
            expect(app.js("return document.querySelector('[data-testid=eula-continue]').disabled"), True, "continue before ticking")
            app.click("[data-testid=eula-agree]")
            expect(app.js("return document.querySelector('[data-testid=eula-continue]').disabled"), False, "continue after ticking")
            app.click("[data-testid=eula-continue]")
            app.wait_step("discovery")
            app.screenshot("step-3-discovery.png")
            stored = app.js("return [localStorage.getItem('tamri.locale'), localStorage.getItem('tamri.eula_accepted')]")
            expect(stored, ["en", "1"], "stored locale and acceptance")
        results.check("first run goes language, EULA, discovery", first_run)

        def restart_skips():
            app.js("localStorage.setItem('tamri.locale', 'fi'); return 1;")
            app.restart()
            app.wait_step("discovery")
            expect(app.lang(), "fi", "stored language after restart")
            app.no_raw_keys()
        results.check("after a restart the stored locale and acceptance open discovery", restart_skips)

        def appearance():
            app.js("localStorage.setItem('tamri.locale', 'en'); return 1;")
            app.click("[data-testid=gear]")
            app.wait_step("settings")
            app.no_raw_keys()
            for choice in ("dark", "light"):
                app.click(f"[data-appearance={choice}]")
                expect(app.js("return document.documentElement.dataset.theme"), choice, f"theme after {choice}")
                expect(app.js("return getComputedStyle(document.documentElement).colorScheme"), choice, "colour scheme")
            app.click("[data-appearance=system]")
            expect(app.js("return matchMedia('(prefers-color-scheme: dark)').matches"), False, "light desktop")
            expect(app.js("return document.documentElement.dataset.theme"), "light", "system theme on a light desktop")
            expect(app.js("return localStorage.getItem('tamri.appearance')"), "system", "stored appearance")
            app.screenshot("settings.png")
            # Shown again later, the language step is new content and rises in.
            app.click("[data-testid=settings-language]")
            app.wait_step("language-settings")
            expect(app.js("return document.querySelector('[data-testid=step-language]').classList.contains('rise')"),
                   True, "language step shown from the settings rises in")
            app.click("[data-testid=language-confirm]")
            app.wait_step("settings")
        results.check("light, dark and system appearance", appearance)

        def licence_list():
            # The start-up scripts do not carry the list; it is fetched when the screen opens.
            in_start = app.driver.execute_async("""
                const done = arguments[0];
                const urls = [...document.querySelectorAll('link[rel=modulepreload], script[src]')].map((e) => e.href || e.src);
                Promise.all(urls.map((u) => fetch(u).then((r) => r.text()))).then(
                  (texts) => done(texts.some((t) => t.includes('libwebkit2gtk'))), (e) => done(String(e)));""")
            expect(in_start, False, "licence list in the start-up scripts")
            app.js("window.__fetched = []; const f = window.fetch.bind(window);"
                   " window.fetch = (u, ...rest) => { window.__fetched.push(String(u)); return f(u, ...rest); }; return 1;")
            app.click("[data-testid='settings-settings.notices']")
            app.wait_step("notices")
            fetched = "return window.__fetched.filter((u) => u.endsWith('licences.json')).length"
            expect(app.driver.wait_for(fetched, 5), 1, "licence list fetched once on opening notices")
            app.click("[data-testid=notices-group-ui]")
            expect(app.driver.wait_for("return document.querySelectorAll('[data-testid=notices-package]').length > 0"), True, "packages listed")
            names = app.js("return [...document.querySelectorAll('[data-testid=notices-package] .name')].map((e) => e.textContent)")
            if "svelte" not in names:
                raise AssertionError(f"interface packages: {names}")
            app.click("[data-testid=notices-group-app]")
            names = app.js("return [...document.querySelectorAll('[data-testid=notices-package] .name')].map((e) => e.textContent)")
            if "libwebkit2gtk-4.1-0" not in names:
                raise AssertionError(f"program packages: {names}")
            app.no_raw_keys()
            app.screenshot("notices.png")
        results.check("licence list loads only when notices opens and lists real packages", licence_list)

        def page_under_policy():
            font = app.driver.execute_async("""
                const done = arguments[0];
                document.fonts.ready.then(() => done([document.fonts.check('16px "Maven Pro Variable"'),
                  [...document.fonts].some((f) => f.family.includes('Maven Pro') && f.status === 'loaded')]));""")
            expect(font, [True, True], "font loaded under the policy")
            header = app.driver.execute_async("""
                const done = arguments[0];
                fetch('/').then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));""")
            if "'sha256-" not in (header or ""):
                raise AssertionError(f"policy header: {header!r}")
        results.check("the page and its font load under the security policy", page_under_policy)

        def no_new_windows():
            opened = app.js("return window.open('file:///etc/hostname', '_blank') === null")
            expect(opened, True, "window.open of a local file gives no window")
            expect(len(app.driver.s("GET", "/window/handles")), 1, "windows")
        results.check("a page's new-window request opens no window of the program", no_new_windows)

        def close_blocked():
            app.js("window.__violations = []; document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective)); return 1;")
            expect(app.driver.invoke("e2e_guard", {"refuse": True}), ("ok", None), "guard on")
            app.js("window.close(); return 1;")
            expect(app.driver.wait_for("return !!document.querySelector('[data-testid=close-blocked]')", 10), True, "dialog shown")
            app.no_raw_keys()
            app.screenshot("close-blocked.png")
            expect(app.js("return document.activeElement?.closest('[data-testid=close-blocked]') !== null"), True, "focus in dialog")
            app.click("[data-testid=close-continue]")
            expect(app.js("return !!document.querySelector('[data-testid=close-blocked]')"), False, "dialog closed")
            expect(app.driver.invoke("e2e_guard", {"refuse": False}), ("ok", None), "guard off")
            expect(app.js("return window.__violations"), [], "policy violations while working")
        results.check("a close-blocked event shows its dialog", close_blocked)

        def discovery_list():
            app.js("document.querySelector('[data-testid=back]')?.click(); return 1;")
            if app.step() != "discovery":
                app.js("document.querySelector('[data-testid=gear]').click(); return 1;")
            app.wait_step("discovery")
            found = {"scanning": False, "devices": [
                {"id": "11:22:33:44:55:66", "name": "Other", "paired": False, "connected": False, "dongle": False},
                {"id": "AA:BB:CC:DD:EE:FF", "name": "Tamri QMX70.2", "paired": True, "connected": True, "dongle": False}]}
            # The step starts a search of its own, whose answer replaces the list: the event
            # goes once that search is over, and again until the list holds it (the step's
            # listener may not be in at once).
            wait_until(lambda: app.js("return !document.querySelector('[data-testid=discovery-search]')?.disabled"),
                       "the step's own search over", timeout=60)
            def listed():
                app.emit("discovery://found", found)
                return app.driver.wait_for("return document.querySelectorAll('[data-testid=device-card]').length === 2", 2)
            wait_until(listed, "two cards", timeout=30, every=0)
            expect(app.js("return [...document.querySelectorAll('[data-testid=device-card]')].map((c) => c.dataset.deviceId)"),
                   ["AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66"], "connected first")
            expect(app.text("[data-testid=discovery-count]") in ("2 devices", "2 laitetta", "2 Geräte"), True, "count")
            expect(app.js("return !!document.querySelector('[data-device-id=\"11:22:33:44:55:66\"] [data-testid=device-pair]')"), True, "pair button")
            app.no_raw_keys()
            app.screenshot("discovery-list.png")
        results.check("discovery lists found headsets, connected first", discovery_list)

        # The tab shortcuts need a connected headset session: tests/commands/e2e_headset_views.py
        # checks them against the simulated headset.
    finally:
        app.close()

    # A dark desktop theme: the page's "system" appearance follows it.
    german = App(opts, display, extra_env={"TAMRI_E2E_INSTALLER_LANGUAGE": "de", "GTK_THEME": "Adwaita:dark"})
    try:
        def installer_language():
            german.wait_step("eula")
            expect(german.lang(), "de", "html lang")
            expect(german.text("[data-testid=step-eula] h1"), "Nutzungsbedingungen", "EULA title in German")
            german.no_raw_keys()
            german.screenshot("step-2-eula-de.png")
        results.check("installer language de opens the EULA in German", installer_language)

        def dark_desktop():
            expect(german.js("return localStorage.getItem('tamri.appearance')"), None, "no stored appearance")
            expect(german.js("return matchMedia('(prefers-color-scheme: dark)').matches"), True, "dark desktop")
            expect(german.js("return document.documentElement.dataset.theme"), "dark", "system theme on a dark desktop")
            german.click("[data-testid=back]")
            german.wait_step("language")
            german.click("[data-appearance=light]")
            expect(german.js("return document.documentElement.dataset.theme"), "light", "a stored light ignores the desktop")
        results.check("the system appearance follows a dark desktop; a chosen one ignores it", dark_desktop)
    finally:
        german.close()


if __name__ == "__main__":
    sys.exit(main())
