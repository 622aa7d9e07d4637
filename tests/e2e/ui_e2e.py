#!/usr/bin/env python3
"""End-to-end tests of the interface page in the real window: first-run steps, languages,
appearance, the licence list, the close-blocked dialog and the tab shortcuts. Each case
starts the program on a fresh profile (or restarts it on the same one) under Xvfb."""

import argparse
import base64
import concurrent.futures
import contextlib
import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "notices"))
from linked_libraries_listed import link_line_packages, linked_packages  # noqa: E402
from run_e2e import (Results, click_element, end_process, expect, fake_opener, note_artifacts, press_keys,
                     private_env, remove_scratch, scaled, start_session_bus, start_webdriver, start_xvfb,
                     stop_webdriver, stop_xvfb, wait_for_driver, wait_until)
from one_more_enter import RING, focus_seen  # noqa: E402

# The page's text keys, read from its English table, and the texts written as one literal
# (to compare what the page shows).
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "src", "lib", "i18n", "en.js")
with open(TABLE, encoding="utf-8") as _f:
    _table = _f.read()
KEYS = set(re.findall(r'^  "([^"]+)":', _table, re.M))
TEXT = {k: json.loads(f'"{v}"') for k, v in re.findall(r'^  "([^"]+)": "((?:[^"\\]|\\.)*)",?$', _table, re.M)}
RAW_KEY = re.compile(r"(?<![\w.@])[A-Za-z0-9_.]+(?![\w.])")
TAB, END, SHIFT, ARROW_LEFT, ARROW_RIGHT = "\ue004", "\ue010", "\ue008", "\ue012", "\ue014"
# The backdrop filter of the first card within the element whose test id is the argument.
CARD_BLUR = ("const s = getComputedStyle(document.querySelector(`[data-testid=${arguments[0]}] .card`));"
             " return s.backdropFilter || s.webkitBackdropFilter")


# The EQ graph as drawn while a band's value bubble shows: whether the bubble stands above
# its knob, whether it stays clear of the switch's row above the graph, whether each number
# of the scale stands outside the plot, left of the curve; and the boxes measured (bubble,
# knob, row; the scale's right edges and the plot's left one).
EQ_GRAPH = """
    const view = document.querySelector('[data-testid=view-eq]');
    const box = (e) => e.getBoundingClientRect();
    const bubble = box(view.querySelector('[data-testid=eq-bubble]'));
    const knob = box(view.querySelector('circle.knob.on'));
    const row = box(view.querySelector('label.row'));
    const plot = Math.min(box(view.querySelector('line.zero')).left, box(view.querySelector('path.line')).left);
    const scale = [...view.querySelectorAll('text.scale')].map((t) => box(t).right);
    const apart = bubble.bottom <= row.top || bubble.top >= row.bottom || bubble.right <= row.left || bubble.left >= row.right;
    const round = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round);
    return [bubble.bottom <= knob.top, apart, scale.length === 3 && scale.every((x) => x <= plot),
            {bubble: round(bubble), knob: round(knob), row: round(row), scale: scale.map(Math.round), plot: Math.round(plot)}];"""


# Of the element a selector finds (null when none): its text, whether it carries the page's
# blink, and the animation the engine runs on it: name, period and repeats.
MOTION = """
    const e = document.querySelector(arguments[0]);
    if (!e) return null;
    const s = getComputedStyle(e);
    return [e.textContent.trim(), e.classList.contains('blink'), s.animationName, s.animationDuration, s.animationIterationCount];"""


# Marks what unheard() reads, each with its place in the answer: each shown control that can
# take the focus, each element holding more than one toggle, each element given a name, and
# each element drawn as chosen (on, current, selected, checked); answers for each its kinds,
# what it is, the text of a text field and whether a chosen one says so to a screen reader.
UNHEARD = """
    const controls = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]';
    const shown = (e) => e.checkVisibility() && !e.closest('[aria-hidden=true]');
    const found = new Map();
    const add = (e, kind) => found.set(e, [...(found.get(e) ?? []), kind]);
    for (const e of document.querySelectorAll(controls)) if (shown(e)) add(e, 'control');
    for (const t of document.querySelectorAll('[aria-pressed]')) {
      const g = t.parentElement;
      if (shown(g) && g.querySelectorAll(':scope > [aria-pressed]').length > 1) add(g, 'group');
    }
    for (const e of document.querySelectorAll('[aria-label], [aria-labelledby]')) if (shown(e)) add(e, 'named');
    // The page draws a chosen element by one of these classes; a screen reader hears it chosen
    // only from a state on it or on the control inside it.
    const states = ['aria-pressed', 'aria-checked', 'aria-selected', 'aria-current'];
    const stated = (e) => states.some((a) => (e.getAttribute(a) ?? 'false') !== 'false');
    const chosen = [];
    for (const e of document.querySelectorAll('.on, .current, .selected, .checked')) {
      if (!(e instanceof HTMLElement) || !shown(e)) continue;
      add(e, 'chosen');
      chosen.push(e);
    }
    const what = (e) => [e.tagName.toLowerCase(), e.dataset.testid ?? e.id ?? '', e.className?.baseVal ?? e.className ?? '',
                         (e.textContent ?? '').replace(/\\s+/g, ' ').trim().slice(0, 40)].filter(Boolean).join(' ');
    const text = (e) => e.matches('textarea, input:not([type=checkbox], [type=radio], [type=range], [type=file], [type=button], [type=submit])') ? e.value : '';
    return [...found].map(([e, kinds], i) => {
      e.dataset.unheard = String(i);
      return [kinds, what(e), text(e), !chosen.includes(e) || stated(e) || [...e.querySelectorAll(controls)].some(stated)];
    });"""

# The roles the web engine gives an element that has none of its own: a name on it is read
# by nothing.
NO_ROLE = ("", "generic", "none", "presentation", "text")

# The language cards: locale, whether chosen, border colour and the transitions running on it.
LANGUAGE_CARDS = ("[...document.querySelectorAll('[data-testid=step-language] [data-locale]')].map((c) => [c.dataset.locale,"
                  " c.getAttribute('aria-checked'), getComputedStyle(c).borderTopColor,"
                  " c.getAnimations().filter((a) => a instanceof CSSTransition).length])")


def first_language_frame(app, before, tries=8):
    """Reloads the page after `before` and returns the language cards as the page's first
    frame shows them: read as the page, started, uncovers the step it drew while hidden
    (before the first frame after it). Until then the page's style is brought up to date
    again and again, as the frames of a window being drawn do. The look has to begin
    before the page's scripts run: the reload is tried again until it does."""
    look = """
        if (window.__old) return 'old';
        const root = document.documentElement;
        if (root.dataset.ready) return 'late';
        if ('__firstFrame' in window) return 'early';
        window.__firstFrame = null;
        const cards = () => """ + LANGUAGE_CARDS + """;
        const poll = () => { if (!root.dataset.ready) { cards(); setTimeout(poll, 1); } };
        poll();
        new MutationObserver(() => {
          if (window.__firstFrame === null && root.dataset.ready && !('built' in root.dataset)) window.__firstFrame = cards();
        }).observe(root, { attributes: true });
        return 'early';"""
    for _ in range(tries):
        app.js(before + " window.__old = 1; location.reload(); return 1;")
        deadline = time.monotonic() + scaled(30)
        got = None
        while got not in ("early", "late") and time.monotonic() < deadline:
            try:
                got = app.js(look)
            except RuntimeError:  # the old page going
                got = None
        if got == "early":
            return app.driver.wait_true("return window.__firstFrame", "the page's first frame")
    raise AssertionError(f"the page's scripts ran before a look began, {tries} times")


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
        # Found and clicked in one step: a list drawn again between a look and a click (a
        # search that starts anew) would leave nothing to click.
        if not self.driver.wait_for(f"const el = document.querySelector({selector!r}); if (!el) return false; el.click(); return true;",
                                    timeout):
            raise AssertionError(f"{selector}: not shown within {scaled(timeout):.0f} s")

    def text(self, selector):
        return self.js("return document.querySelector(arguments[0])?.textContent ?? null", selector)

    def motion(self, selector, text, what, timeout=30):
        """Waits until the element `selector` finds shows `text`, and answers what moves it in
        that same reading: whether it carries the page's blink, and its animation's name,
        period and repeats."""
        found = wait_until(lambda: (m := self.js(MOTION, selector)) and m[0] == text and m, what, timeout)
        return found[1:]

    def lang(self):
        return self.js("return document.documentElement.lang")

    def labels(self, selector):
        """The accessible names the web engine computes for the elements `selector` finds."""
        found = self.driver.s("POST", "/elements", {"using": "css selector", "value": selector})
        return [self.driver.s("GET", f"/element/{list(e.values())[0]}/computedlabel") for e in found]

    def read(self, element):
        """The element's role and name as the web engine computes them for assistive tools."""
        ref = list(element.values())[0]
        return [self.driver.s("GET", f"/element/{ref}/computedrole"), self.driver.s("GET", f"/element/{ref}/computedlabel")]

    def heard(self, script, *args):
        """Role and name of the element that `script` returns."""
        return self.read(self.js(script, *args))

    def unheard(self):
        """What a screen reader reads wrongly on the screen shown, one line each: a control that
        takes the focus without a name, a text field whose name carries its own text (a label
        around the field), a row of toggles that is not a named group, a name on an element
        that has no role to carry it (nothing reads it), an element drawn as chosen that says
        so to no screen reader."""
        marked = self.js(UNHEARD)
        try:
            found = self.driver.s("POST", "/elements", {"using": "css selector", "value": "[data-unheard]"})
            faults = []
            for element in found:
                ref = list(element.values())[0]
                try:
                    kinds, what, value, stated = marked[int(self.driver.s("GET", f"/element/{ref}/attribute/data-unheard"))]
                    role, name = self.read(element)
                except RuntimeError as e:
                    # Gone from the page while it was read (a notice whose time ran out, the
                    # screen redrawn as a dongle comes back after its update): no screen reader
                    # reads it any more.
                    if "stale element reference" in str(e):
                        continue
                    raise
                name = name.strip()
                if "control" in kinds and not name:
                    faults.append(f"{what} ({role}) has no name")
                elif "control" in kinds and len(value.strip()) > 2 and value.strip() in name:
                    faults.append(f"{what} ({role}) is named with its own text: {name!r}")
                if "group" in kinds and (role != "group" or not name):
                    faults.append(f"{what} holds toggles as {role!r} named {name!r}")
                if "named" in kinds and role in NO_ROLE:
                    faults.append(f"{what} is named {name!r} with no role to carry the name ({role!r})")
                if "chosen" in kinds and not stated:
                    faults.append(f"{what} is drawn as chosen with no state a screen reader reads")
            return faults
        finally:
            self.js("document.querySelectorAll('[data-unheard]').forEach((e) => e.removeAttribute('data-unheard')); return 1;")

    def no_raw_keys(self):
        visible = self.js("return document.body.innerText")
        found = sorted(set(m.group(0) for m in RAW_KEY.finditer(visible)) & KEYS)
        if found:
            raise AssertionError(f"raw text keys visible: {found}")

    def keys(self, *chord):
        press_keys(self.driver, *chord)

    def holding(self, selector, what, timeout=20):
        """Waits until the element `selector` finds holds the focus, then answers its role and
        name; it has to be in sight with the keyboard's ring. Fails naming what holds the focus
        instead."""
        if not self.driver.wait_for(f"return !!document.activeElement?.matches({selector!r})", timeout):
            raise AssertionError(f"{what}: the focus is not on {selector} but on "
                                 f"{self.js('return document.activeElement?.outerHTML.slice(0, 160)')!r}")
        seen = focus_seen(self.driver, what)
        expect(seen["ring"], RING, f"{what}: the ring of {seen['held']!r} (style, width, focus colour, drawn)")
        return self.read(self.driver.s("GET", "/element/active"))

    def started_on(self, selector, what):
        """After a start: the window's page focused, the focus on the element `selector` finds,
        in sight with its ring, and still there once the page has settled; answers its role and
        name."""
        expect(self.js("return document.hasFocus()"), True, f"{what}: the page focused")
        heard = self.holding(selector, what)
        self.settle()
        expect(self.holding(selector, f"{what}, the page settled"), heard, f"{what}: what holds the focus once settled")
        return heard

    @contextlib.contextmanager
    def window_size(self, width, height):
        """The page's window at `width` x `height` (its inner size) for the block, then as before."""
        rect = self.driver.s("GET", "/window/rect")
        inner = self.js("return [innerWidth, innerHeight]")
        try:
            self.driver.s("POST", "/window/rect", {"width": rect["width"] - inner[0] + width,
                                                   "height": rect["height"] - inner[1] + height})
            self.driver.wait_true(f"return innerWidth === {width} && innerHeight === {height}", f"the window at {width} x {height}")
            yield
        finally:
            self.driver.s("POST", "/window/rect", {"width": rect["width"], "height": rect["height"]})
            self.driver.wait_true(f"return innerWidth === {inner[0]} && innerHeight === {inner[1]}", "the window's size again")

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
        # Two frames drawn since, so that what the page holds is what the window shows.
        self.driver.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
        png = base64.b64decode(self.driver.s("GET", "/screenshot"))
        if not png.startswith(b"\x89PNG"):
            raise AssertionError("not a PNG")
        with open(os.path.join(self.opts.artifacts, name), "wb") as f:
            f.write(png)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the end-to-end build of the program")
    parser.add_argument("--build", required=True, help="the build folder, whose link of the program is read")
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    note_artifacts(opts.artifacts)
    xvfb, display = start_xvfb()
    results = Results()
    # What the program links, read meanwhile: this build's program with what its own
    # libraries link, and every library that its link names, which the release keeps.
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as reader:
        opts.linked = reader.submit(lambda: {**linked_packages(opts.app), **link_line_packages(opts.build)})
        try:
            run_cases(opts, display, results)
        except Exception as e:
            results.fail("harness", e)
        finally:
            stop_xvfb(xvfb)
    return results.exit_code()


def run_cases(opts, display, results):
    # The system's handler for links: a stand-in that notes each address it is given.
    opener_home = tempfile.mkdtemp(prefix="tamri-ui-e2e-opener-")
    extra = {}
    opened = fake_opener(opener_home, extra)

    def opened_links():
        try:
            with open(opened) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    app = App(opts, display, extra_env=extra)
    try:
        def first_run():
            app.wait_step("language")
            expect(app.lang(), "en", "html lang at first start")
            # The start enters its step as any step change does: the focus on the chosen
            # language (not on the page's body), and the first Tab on the next choice, not on
            # the header's gear, which cannot be used before the terms are accepted.
            expect(app.started_on("[data-locale=en]", "a first start"), ["radio", "English The app in English"],
                   "the place holding the focus at a first start")
            expect(app.js("return document.querySelector('[data-testid=gear]').disabled"), True,
                   "the gear on the language step: disabled")
            app.keys(TAB)
            expect(app.js("return document.activeElement?.dataset.appearance ?? document.activeElement?.outerHTML.slice(0, 120)"),
                   "system", "the first Tab at a first start: the chosen appearance")
            # The step built into the page shows with its first paint: it does not rise in
            # once the page runs, and the type face it is drawn in was asked for with the
            # page rather than found missing at the first layout.
            opening = app.js("""
                const section = document.querySelector('[data-testid=step-language]');
                const face = document.querySelector('link[rel=preload][as=font]');
                return [section.classList.contains('rise'), section.getAnimations().length,
                        face ? new URL(face.href).pathname.split('/').pop().split('.')[0] : null];""")
            expect(opening, [False, 0, "maven-pro-latin-wght-normal"], "first screen: rise, animations, face asked for")
            # Cards blur what lies behind them from the first screen on (nothing waited for),
            # in the light appearance, and not in the dark one.
            expect(app.js(CARD_BLUR, "step-language"), "blur(24px) saturate(1.2)",
                   "a card's backdrop filter on the first screen, light desktop")
            for choice, blur in (("dark", "none"), ("light", "blur(24px) saturate(1.2)")):
                app.click(f"[data-appearance={choice}]")
                expect(app.js(CARD_BLUR, "step-language"), blur, f"a card's backdrop filter on the first screen, {choice}")
            app.click("[data-appearance=system]")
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
            # A keyboard user reaches the terms with Tab and reads them with the keys; read
            # so to their end, they count as read.
            for _ in range(12):
                if app.js("return document.activeElement?.dataset.testid === 'legal-pane'"):
                    break
                app.keys(TAB)
            expect(app.js("const e = document.activeElement; return [e?.dataset.testid, e?.getAttribute('aria-label')]"),
                   ["legal-pane", "Terms of use"], "the terms box takes the focus from Tab")
            app.keys(END)
            app.driver.wait_true("const p = document.querySelector('[data-testid=legal-pane]');"
                                 " return p.scrollTop > 0 && p.scrollTop + p.clientHeight >= p.scrollHeight - 4",
                                 "the terms scrolled to their end by the End key", 10)
            app.click("[data-testid=eula-agree]")
            expect(app.js("return document.querySelector('[data-testid=eula-continue]').disabled"), False, "continue after ticking")
            expect(app.js("return !!document.querySelector('[data-testid=eula-unread]')"), False,
                   "the unread hint after reading by keyboard")
            app.click("[data-testid=eula-continue]")
            app.wait_step("discovery")
            app.screenshot("step-3-discovery.png")
            stored = app.js("return [localStorage.getItem('tamri.locale'), localStorage.getItem('tamri.eula_accepted')]")
            expect(stored, ["en", "1"], "stored locale and acceptance")
        results.check("first run goes language, EULA, discovery", first_run)

        def stored_language_first_frame():
            # A start with Finnish stored and the terms not yet accepted opens the language
            # step, which the page built into the program marks for English: the first frame
            # it shows marks the Finnish card as chosen, as it stays, with nothing fading.
            frame = first_language_frame(app, "localStorage.setItem('tamri.locale', 'fi');"
                                              " localStorage.setItem('tamri.eula_accepted', '0');")
            app.wait_step("language")  # the next case goes on from here, and puts the first run back
            settled = app.driver.execute_async(
                "const done = arguments[0]; setTimeout(() => done(" + LANGUAGE_CARDS + "), 1000);")
            expect([c[:2] for c in settled], [["en", "false"], ["fi", "true"], ["de", "false"]], "the chosen card, settled")
            expect(frame, settled, "the cards at the first frame: chosen, border, fades under way")
        results.check("with Finnish stored, the first frame marks the Finnish card as chosen", stored_language_first_frame)

        def choices_by_keyboard():
            # The language cards and the appearance choices are each one group: one Tab stop
            # (the chosen one), and the arrow keys move to another and choose it.
            app.wait_step("language")
            focused = "const e = document.activeElement; return e?.dataset.locale ?? e?.dataset.appearance ?? e?.tagName"
            try:
                app.js("document.querySelector('[data-locale=fi]').focus(); return 1;")
                app.keys(TAB)
                expect(app.js(focused), "system", "Tab from the chosen language: the chosen appearance")
                app.keys(SHIFT, TAB)
                expect(app.js(focused), "fi", "Shift+Tab back: the chosen language")
                for key, locale in ((ARROW_RIGHT, "de"), (ARROW_RIGHT, "en"), (ARROW_LEFT, "de")):
                    app.keys(key)
                    expect([app.js(focused), app.lang(), app.js("return document.querySelector('[aria-checked=true][data-locale]')"
                                                                 ".dataset.locale")], [locale] * 3, "an arrow's language")
                expect(app.js("return [...document.querySelectorAll('[data-locale]')].map((c) => c.tabIndex)"), [-1, -1, 0],
                       "the cards' Tab stops")
                app.keys(TAB)
                app.keys(ARROW_LEFT)
                expect([app.js(focused), app.js("return localStorage.getItem('tamri.appearance')"),
                        app.js("return document.documentElement.dataset.theme")], ["dark"] * 3, "an arrow's appearance")
                app.keys(ARROW_RIGHT)
                expect([app.js(focused), app.js("return localStorage.getItem('tamri.appearance')")], ["system"] * 2,
                       "the next appearance")
            finally:
                # The cases after this one start past the first run, in English.
                app.js("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.eula_accepted', '1');"
                       " localStorage.setItem('tamri.appearance', 'system'); return 1;")
        results.check("the language cards and the appearance choices are each one group moved through with the arrows",
                      choices_by_keyboard)

        def restart_skips():
            app.js("localStorage.setItem('tamri.locale', 'fi'); return 1;")
            app.restart()
            app.wait_step("discovery")
            expect(app.lang(), "fi", "stored language after restart")
            # A returning user's start: the focus on discovery's own place, named by its count.
            role, name = app.started_on("[data-testid=discovery-aim]", "a returning user's start")
            expect([role, name == app.text("[data-testid=discovery-count]")], ["group", True],
                   f"the place holding the focus at a returning user's start, named {name!r}")
            app.no_raw_keys()
        results.check("after a restart the stored locale and acceptance open discovery", restart_skips)

        def appearance():
            app.js("localStorage.setItem('tamri.locale', 'en'); return 1;")
            app.click("[data-testid=gear]")
            app.wait_step("settings")
            app.no_raw_keys()
            for choice, blur in (("dark", "none"), ("light", "blur(24px) saturate(1.2)")):
                app.click(f"[data-appearance={choice}]")
                expect(app.js("return document.documentElement.dataset.theme"), choice, f"theme after {choice}")
                expect(app.js("return getComputedStyle(document.documentElement).colorScheme"), choice, "colour scheme")
                expect(app.js(CARD_BLUR, "step-settings"), blur, f"a card's backdrop filter, {choice}")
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
            # The page's icons are Material Symbols, credited as the icon set's entry.
            app.click("[data-testid=notices-media-icons]")
            credit = app.js("return ['title', 'licence', 'source'].map((k) => document.querySelector(`[data-testid=notices-media-${k}]`)"
                            ".textContent.trim())")
            expect(credit, ["Material Symbols, Material Icons", "Apache-2.0", "github.com/google/material-design-icons"],
                   "the icon set's entry")
            drawn = app.js("return [...document.querySelectorAll('svg[data-icon]')].map((s) => s.dataset.icon + ' ' + s.getAttribute('viewBox'))")
            expect(sorted(set(drawn)), [f"{n} 0 -960 960 960" for n in ("arrow_back", "open_in_new", "settings")],
                   "the icons drawn on the notices screen")
            app.click("[data-testid=notices-group-ui]")
            expect(app.driver.wait_for("return document.querySelectorAll('[data-testid=notices-package]').length > 0"), True, "packages listed")
            names = app.js("return [...document.querySelectorAll('[data-testid=notices-package] .name')].map((e) => e.textContent)")
            for name in ("svelte", "@material-symbols/svg-400", "@fontsource-variable/maven-pro"):
                if name not in names:
                    raise AssertionError(f"interface packages: {name} not among {names}")
            if any("lucide" in n for n in names):
                raise AssertionError(f"interface packages: {names}")
            app.click("[data-testid=notices-group-app]")
            names = app.js("return [...document.querySelectorAll('[data-testid=notices-package] .name')].map((e) => e.textContent)")
            # Every library the program links, with what it links through its own libraries,
            # and every library its link names (the release build links each of them).
            unlisted = sorted(f"{package} ({library})" for library, package in opts.linked.result().items()
                              if package not in names)
            expect(unlisted, [], "linked libraries missing from the program's packages")
            app.no_raw_keys()
            app.screenshot("notices.png")
        results.check("licence list loads only when notices opens and lists real packages", licence_list)

        def notice_links():
            # Every source link of the notices reaches the system's link handler (the shell's
            # link opener refuses them, and the page opens them in a new window); a foreign
            # address, one a little off a listed link among them, does not.
            app.wait_step("notices")
            wanted = []
            for media in ("font", "flags", "icons"):
                app.click(f"[data-testid=notices-media-{media}]")
                wanted.append(app.js("return 'https://' + document.querySelector('[data-testid=notices-media-source]').textContent.trim()"))
                app.click("[data-testid=notices-media-source]")
            for group in ("app", "ui"):
                app.click(f"[data-testid=notices-group-{group}]")
                app.driver.wait_true("return document.querySelectorAll('[data-testid=notices-package]').length > 0", f"{group} packages")
                links = app.js("return [...document.querySelectorAll('[data-testid=notices-package-source]')].map((b) => b.dataset.link)")
                if not links:
                    raise AssertionError(f"{group}: no package with a source link")
                wanted += links
                app.js("document.querySelectorAll('[data-testid=notices-package-source]').forEach((b) => b.click()); return 1;")
            # The page opens the foreign ones the way it opens a notices link.
            app.js("for (const u of ['https://example.org/notices', arguments[0] + '/more', arguments[0].replace('https:', 'http:')])"
                   " window.open(u, '_blank', 'noopener'); return 1;", wanted[2])
            app.click("[data-testid=notices-group-ui]")
            app.click("[data-testid=notices-media-font]")
            app.click("[data-testid=notices-media-source]")  # last: by then every earlier request was decided
            # A bare host is asked for with its "/".
            wanted = [w + "/" if w.count("/") == 2 else w for w in wanted]
            wait_until(lambda: len(opened_links()) > len(wanted), "the links handed to the system", timeout=30)
            expect(sorted(opened_links()), sorted(wanted + [wanted[0]]), "the addresses handed to the system's link handler")
            expect(len(app.driver.s("GET", "/window/handles")), 1, "windows")
        results.check("the notices' source links reach the system's link handler; foreign addresses do not", notice_links)

        def page_under_policy():
            # The face is declared under its own name, first in the page's font list.
            font = app.driver.execute_async("""
                const done = arguments[0];
                document.fonts.ready.then(() => done([
                  [...new Set([...document.fonts].map((f) => f.family.replace(/^["']|["']$/g, '')))],
                  [...document.fonts].some((f) => f.status === 'loaded'),
                  getComputedStyle(document.body).fontFamily.replace(/'/g, '"')]));""")
            expect(font, [["Maven Pro"], True, '"Maven Pro", system-ui, -apple-system, "Segoe UI", Roboto, sans-serif'],
                   "the face's name, loaded under the policy, and the font list")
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

        def unknown_address():
            # An address naming no route shows the error page, in its own colours whatever
            # the appearance (dark here); its reload shows it again. (The address is replaced,
            # not added to the history: a window with a history is not closed by its script.)
            app.js("localStorage.setItem('tamri.locale', 'en'); localStorage.setItem('tamri.appearance', 'dark');"
                   " location.replace('/no-such-page'); return 1;")
            page = ("const p = document.querySelector('[data-testid=error-page]');"
                    " if (!p) return null; const c = (s) => getComputedStyle(p.querySelector(s)).color;"
                    " return [location.pathname, !!document.querySelector('[data-testid=frame]'), getComputedStyle(p).backgroundColor,"
                    " p.querySelector('svg[data-icon=warning]')?.getAttribute('fill'), p.querySelector('h1').textContent, c('h1'),"
                    " p.querySelector('.text').textContent, c('.text'), p.querySelector('.detail')?.textContent, c('.detail'),"
                    " p.querySelector('button').textContent.trim()]")
            want = ["/no-such-page", False, "rgb(255, 255, 255)", "#831b2c", "Something broke", "rgb(23, 23, 23)",
                    "The app hit an unexpected error. Your headphones are fine — reload and carry on.", "rgb(61, 61, 61)",
                    "Technical details: Not Found", "rgb(115, 115, 115)", "Reload"]
            expect(app.driver.wait_for(page, 20), want, "the error page")
            expect(app.js("return document.documentElement.dataset.theme"), "dark", "the page's appearance meanwhile")
            app.screenshot("error-page.png")
            app.js("window.__before = 1; document.querySelector('[data-testid=error-page] button').click(); return 1;")
            app.driver.wait_true("return window.__before === undefined && !!document.querySelector('[data-testid=error-page]')",
                                 "the error page after its reload", 20)
            app.js("localStorage.setItem('tamri.appearance', 'system'); location.replace('/'); return 1;")
            app.driver.wait_true("return document.documentElement.dataset.ready === '1'", "the page again", 20)
            app.wait_step("discovery")
        results.check("an address that names no route shows the error page", unknown_address)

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
            # The step's own place says the count, and names no other control: not the search.
            expect(app.heard("return document.querySelector('[data-testid=discovery-aim]')"),
                   ["group", app.text("[data-testid=discovery-count]")], "discovery's own place")
            expect(app.js("return !!document.querySelector('[data-device-id=\"11:22:33:44:55:66\"] [data-testid=device-pair]')"), True, "pair button")
            # Each card's button is named for what it does, and to which headset.
            expect(app.labels("[data-testid=device-card] button"), ["Open: Tamri QMX70.2", "Pair: Other"],
                   "the buttons' names")
            app.no_raw_keys()
            app.screenshot("discovery-list.png")
        results.check("discovery lists found headsets, connected first", discovery_list)


        # The tab shortcuts need a connected headset session: tests/commands/e2e_headset_views.py
        # checks them against the simulated headset.
    finally:
        app.close()
        remove_scratch(opener_home)

    # A dark desktop theme: the page's "system" appearance follows it.
    german = App(opts, display, extra_env={"TAMRI_E2E_INSTALLER_LANGUAGE": "de", "GTK_THEME": "Adwaita:dark"})
    try:
        def installer_language():
            german.wait_step("eula")
            expect(german.lang(), "de", "html lang")
            # The start went on to the terms at once: the focus is in them, not on the page's body.
            german.holding("[data-step=eula] main *", "the terms opened at start")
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
