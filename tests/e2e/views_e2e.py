#!/usr/bin/env python3
"""End to end through the real window: the Sound, EQ and game tabs with a connected
headset. bluetoothd is python3-dbusmock's bluez5 on a private bus, the headset is the
simulated-headset program on the test build's RFCOMM socket folder, soundscapes come
from the local test HTTPS server and play on a private PulseAudio server's null sink.
The page is driven by what a user clicks; screenshots are kept as artifacts."""

import contextlib
import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "commands"))
sys.path.insert(0, os.path.join(HERE, "..", "soundscape"))
from run_e2e import (expect, expect_stored_presets, parse_options, run_script, scaled, serve_storage,  # noqa: E402
                     start_pulse, stop_https_server, stop_pulse, wait_until)
from ui_e2e import EQ_GRAPH, TEXT, App  # noqa: E402
from one_more_enter import RING, focus_seen, one_more_enter  # noqa: E402
from e2e_connection import ADDRESS, DEVICE_NAME, FakeBluetoothd, SimHeadset  # noqa: E402
from e2e_player import serve_tone  # noqa: E402

TRACK_ID = "e2e_tone"
# GAIA command words the EQ sends: select set, set user gains.
SELECT_SET = 0x0A03
SET_GAINS = 0x0A06
CUSTOM_SET = 63
WARM = [3, 2.5, 2, 1, 0, 0, -1, -2, -3, -4.5]
# The EQ's band sliders as the custom switch and assistive tools see them: the switch's state,
# and each slider's place in the Tab order and its disabled mark.
EQ_SLIDERS = """
    return [document.querySelector('[data-testid=view-eq] [role=switch]').getAttribute('aria-checked'),
            [...document.querySelectorAll('[data-testid=view-eq] [role=slider]')].map((s) =>
              [s.getAttribute('tabindex'), s.getAttribute('aria-disabled')])];"""
# WebDriver's codes of the keys pressed.
ENTER, ESCAPE, ARROW_UP, ARROW_RIGHT, ARROW_DOWN, TAB = "\ue007", "\ue00c", "\ue013", "\ue014", "\ue015", "\ue004"
ARROW_LEFT, HOME = "\ue012", "\ue011"
# The full board the storage serves: five entries, the fastest first.
BOARD_PATH = "tamri-app-game-rankings/sweeper/top100.json"
BOARD = [{"name": name, "ms": 60000 + i * 1000, "at": "2026-01-01T00:00:00Z"}
         for i, name in enumerate(["Ada", "Bo", "Cy", "Di", "Ed"])]


def main():
    opts = parse_options(("--sim", "the simulated-headset program"), ("--server", "the test HTTPS server program"),
                         "--storage-origin")

    def body(run):
        app, (sim,) = open_headset_page(run, opts, [(ADDRESS, DEVICE_NAME)])
        served = os.path.join(run.scratch, "served")
        os.makedirs(os.path.dirname(os.path.join(served, BOARD_PATH)), exist_ok=True)
        with open(os.path.join(served, BOARD_PATH), "w") as f:
            json.dump({"entries": BOARD}, f)
        run_cases(app, sim, run.results, os.path.join(run.scratch, "url-map.json"))
        run.results.check("the headset took every request the program sent",
                          lambda: expect(sim.refusals(), [], "refusals"))
    return run_script(body, "tamri-e2e-views-")


def open_headset_page(run, opts, headsets, extra_env=None):
    """The program's window (its profile in the run's folder) with each simulated headset of
    `headsets` (address and name pairs) paired and connected on a fake bluetoothd, each
    reporting ten EQ bands; a private PulseAudio server; and the test HTTPS server serving a
    tone as the soundscape TRACK_ID. `extra_env` adds to the program's environment.
    Everything ends with the run; returns (the App, the simulated headsets)."""
    home = run.scratch
    rfcomm_dir = os.path.join(home, "rfcomm")
    os.makedirs(rfcomm_dir)
    bluetoothd = run.started(FakeBluetoothd(home))
    bluetoothd.add_connected_headset(*headsets[0], *headsets[1:])
    sims = []
    for address, _ in headsets:
        sim = run.started(SimHeadset(opts.sim, os.path.join(rfcomm_dir, address)))
        # Ten EQ bands (the simulated headset reports none by default).
        expect(sim.control({"cmd": "override", "word": 0x0A04, "reply_payload": [10]}), "ok", "band count")
        sims.append(sim)
    pulse, pulse_server = start_pulse(home)
    run.on_end(stop_pulse, pulse)
    extra = dict(extra_env or {}, DBUS_SYSTEM_BUS_ADDRESS=bluetoothd.address, TAMRI_TEST_RFCOMM_DIR=rfcomm_dir,
                 PULSE_SERVER=pulse_server)
    server, serve_dir = serve_storage(opts.server, home, extra, opts.storage_origin)
    run.on_end(stop_https_server, server)
    serve_tone(serve_dir, opts.storage_origin, home, TRACK_ID)
    app = run.started(App(opts, run.display(), home=os.path.join(home, "app"), extra_env=extra), "close")
    return app, sims


def wait(app, script, what, timeout=20):
    app.driver.wait_true(script, what, timeout)


def wait_focus(app, test, what, timeout=20):
    """Waits until the element holding the focus (`a` in the script `test`) passes `test`;
    fails naming the element that holds it."""
    if not app.driver.wait_for(f"const a = document.activeElement; return !!a && a !== document.body && ({test});", timeout):
        raise AssertionError(f"{what}: the focus is on {app.js('return document.activeElement?.outerHTML.slice(0, 160)')!r}")


def read_as(app, testid, shown, wanted, timeout=20):
    """Waits until the slider of test id `testid` says it is at `wanted` (its value text, what
    a screen reader reads) and the text `shown` finds shows the same."""
    script = ("const s = document.querySelector(`[data-testid=${arguments[0]}]`);"
              " const t = document.querySelector(arguments[1]);"
              " return [s?.getAttribute('aria-valuetext') ?? null, t?.textContent.trim() ?? null];")
    last = [None]

    def now():
        last[0] = app.js(script, testid, shown)
        return last[0] == [wanted, wanted]
    try:
        wait_until(now, f"{testid} read and shown as {wanted!r}", timeout)
    except AssertionError as e:
        raise AssertionError(f"{e}; read and shown as {last[0]}") from None


def shown_tab(app):
    return app.js("return document.querySelector('[role=tabpanel]')?.dataset.tab ?? null")


def dismiss_notices(app):
    """Closes the new-soundscapes notice when it is open."""
    app.js("document.querySelector('[data-testid=new-soundscapes] .btn.secondary')?.click(); return 1;")


def run_cases(app, sim, results, url_map):
    # Every soundscape event the page receives, in order.
    app.js("""
        window.__sound = [];
        for (const name of ['soundscape://catalog', 'soundscape://download', 'soundscape://state'])
          window.__TAMRI__.listen(name, (e) => window.__sound.push([name.slice(13), e.payload]));
        return 1;""")

    def connect():
        app.first_run()
        wait(app, "return !!document.querySelector('[data-testid=device-card] [data-testid=device-connect]')",
             "the simulated headset listed", 60)
        app.click("[data-testid=device-card] [data-testid=device-connect]")
        app.wait_step("app", 30)
        wait(app, "return document.querySelector('[role=tabpanel]')?.dataset.tab === 'lab'", "the Lab tab")
        # The voice-prompt row's slider and its reset say which setting they are for.
        expect([app.labels("[data-testid=prompt-volume]"), app.labels("[data-testid=prompt-volume] ~ button")],
               [["Voice prompts"], ["Reset: Voice prompts"]], "the voice prompts' controls' names")
    results.check("discovery lists the simulated headset and connecting opens the Lab tab", connect)

    def sliders_read_as_shown():
        # The voice prompts' level, shown as "5/9" (-18 dB in 3 dB steps from -30 dB), is read
        # so, not as its position from 0; a step from the keyboard is read as it shows too.
        level = ".row:has([data-testid=prompt-volume]) > .sub"
        read_as(app, "prompt-volume", level, "5/9")
        app.js("document.querySelector('[data-testid=prompt-volume]').focus(); return 1;")
        app.keys(ARROW_RIGHT)
        read_as(app, "prompt-volume", level, "6/9")
        app.keys(ARROW_LEFT)
        read_as(app, "prompt-volume", level, "5/9")
        # Transparency at its second step, 3 dB above -10 dB, shown as "−7 dB", is read so,
        # not as "2".
        mode = app.js("return document.querySelector('[data-testid=noise-card] [aria-pressed=true]')?.dataset.testid")
        app.click("[data-testid=noise-transparency]")
        try:
            read_as(app, "transparency-slider", "[data-testid=transparency-gain]", "\u22127 dB")
            app.js("document.querySelector('[data-testid=transparency-slider]').focus(); return 1;")
            app.keys(ARROW_RIGHT)
            read_as(app, "transparency-slider", "[data-testid=transparency-gain]", "\u22124 dB")
            app.keys(ARROW_LEFT)
            read_as(app, "transparency-slider", "[data-testid=transparency-gain]", "\u22127 dB")
            # Its reset has the voice prompts' reset's form: as compact, not across its card.
            sizes = app.js("""return ['transparency-reset', 'prompt-volume-reset'].map((id) => {
                                const r = document.querySelector(`[data-testid=${id}]`).getBoundingClientRect();
                                return [Math.round(r.width), Math.round(r.height)];
                              });""")
            expect(sizes[0], sizes[1], "the transparency reset's size beside the voice prompts' reset's")
        finally:
            if mode:
                app.click(f"[data-testid={mode}]")
    results.check("the Lab's sliders are read as they show: the voice prompts' level and transparency's gain; their "
                  "resets have one form",
                  sliders_read_as_shown)

    sound_cases(app, sim, results)
    eq_cases(app, sim, results)
    game_cases(app, results)
    update_cases(app, results, url_map)
    language_cases(app, results)


def sound_cases(app, sim, results):
    def open_tab():
        dismiss_notices(app)
        app.click("[data-tab=sound]")
        wait(app, f"return !!document.querySelector('[data-testid=sound-row][data-id={TRACK_ID}]')",
             "the served track listed", 60)
        dismiss_notices(app)
        rows = app.js("return [...document.querySelectorAll('[data-testid=sound-row]')].map((r) => r.dataset.id)")
        expect(rows[-1], TRACK_ID, "the served track last in the list")
        # Its button says what it does first, to which track, and how much: the size the row
        # shows.
        row = f"[data-testid=sound-row][data-id={TRACK_ID}]"
        size = (app.text(f"{row} .caption") or "").strip()
        expect(app.labels(f"{row} [data-testid=sound-download]"), [f"Download: Tone ({size})"],
               "the download button's name")
        expect(app.unheard(), [], "what is read wrongly on the Sound tab")
        # The player is a part of the tab of its own, named as its eyebrow says.
        expect(app.heard("return document.querySelector('[data-testid=sound-player]')"), ["region", "Sound"], "the player")
    results.check("the Sound tab lists the served track after the shipped ones", open_tab)

    def skip_back_downloads_and_plays():
        # Nothing is current yet: going back from the first track goes to the last.
        app.click("[data-testid=sound-prev]")
        wait(app, f"""return window.__sound.some(([k, p]) => k === 'download' && p.id === '{TRACK_ID}' && !p.done)""",
             "download progress of the last track", 30)
        wait(app, f"""return window.__sound.some(([k, p]) => k === 'download' && p.id === '{TRACK_ID}' && p.done)""",
             "the download done", 60)
        wait(app, f"""return window.__sound.some(([k, p]) => k === 'state' && p.id === '{TRACK_ID}' && p.playing)""",
             "the track playing", 30)
        expect(app.text("[data-testid=sound-title]"), "Tone", "the shown track")
        wait(app, "return document.querySelector('[data-testid=sound-toggle]')?.getAttribute('aria-label') === 'Pause'",
             "the pause button shown")
        # The row of the track in the player says so, as its tint shows.
        expect(app.js("return [...document.querySelectorAll('[data-testid=sound-row] button[aria-current=true]')]"
                      ".map((b) => b.closest('[data-testid=sound-row]').dataset.id)"), [TRACK_ID], "the row marked current")
        # Its button says "Pause", which the player's button does, not the row's: a press on it
        # does nothing, and a screen reader hears that it is unavailable. It keeps its place in
        # the tab order.
        paused = f"[data-testid=sound-row][data-id={TRACK_ID}] [data-testid=sound-play]"
        expect(app.heard(f"return document.querySelector('{paused}')"), ["button", "Pause: Tone"], "the playing row's button")
        expect(app.js(f"const b = document.querySelector('{paused}');"
                      " return [b.getAttribute('aria-disabled'), b.disabled, b.tabIndex]"),
               ["true", False, 0], "the playing row's button: marked unavailable, not disabled, in the tab order")
        expect(app.unheard(), [], "what is read wrongly on the Sound tab while a track plays")
        app.screenshot("sound-tab.png")
    results.check("skipping back from the first track downloads the last one with progress and plays it",
                  skip_back_downloads_and_plays)

    def offline():
        first = app.js("return document.querySelector('[data-testid=sound-row]').dataset.id")
        before = app.js("return window.__sound.length")
        app.js("""Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: () => false });
                  return 1;""")
        try:
            app.click("[data-testid=sound-row] button")
            wait(app, "return [...document.querySelectorAll('[data-testid=toast]')].some((t) => t.dataset.kind === 'error')",
                 "the error toast")
            toast = app.js("return [...document.querySelectorAll('[data-testid=toast]')].map((t) => t.textContent).join(' | ')")
            if "download" not in toast.lower():
                raise AssertionError(f"toast: {toast!r}")
            # Scrolled to its end, the list's last row shows above the toast. On a busy
            # machine the toast may have timed out before this look: the same choice then
            # brings it back.
            wait(app, """const m = document.querySelector('main.sheet');
                          m.scrollTop = m.scrollHeight;
                          const toasts = document.querySelector('[data-testid=toasts]').getBoundingClientRect();
                          if (toasts.height === 0) {
                            document.querySelector('[data-testid=sound-row] button').click();
                            return false;
                          }
                          const row = [...document.querySelectorAll('[data-testid=sound-row]')].at(-1).getBoundingClientRect();
                          return row.bottom <= toasts.top;""", "the last row clear of the toast")
            # Nothing may follow within a while that a busy machine stretches as it does the rest.
            app.driver.execute_async("setTimeout(arguments[1], arguments[0]);", int(scaled(1.5) * 1000))
            later = app.js(f"return window.__sound.slice({before}).filter(([k, p]) => k === 'download' && p.id === '{first}')")
            expect(later, [], "download events after an offline click")
        finally:
            app.js("delete Navigator.prototype.onLine; return 1;")
    results.check("offline, choosing a track not yet downloaded shows the toast and downloads nothing", offline)

    def pause():
        app.click("[data-testid=sound-toggle]")
        wait(app, "const s = window.__sound.filter(([k]) => k === 'state'); return s.length > 0 && !s.at(-1)[1].playing",
             "paused")
    results.check("the play button pauses the playing track", pause)

    def position_by_seconds():
        # Paused, the position moves by the keys alone: Home to the start, then by whole
        # seconds with the arrows, each read as minutes and seconds as the time beside it
        # shows, and the program's player goes there too.
        slider = "[data-testid=sound-position]"
        time_shown = "[data-testid=sound-player] .times span"
        wait(app, f"return document.querySelector('{slider}')?.disabled === false", "the paused track's position")
        app.js(f"document.querySelector('{slider}').focus(); return 1;")

        def player_at(ms):
            status, state = app.driver.invoke("soundscape_state")
            return status == "ok" and state["id"] == TRACK_ID and ms <= state["positionMs"] < ms + 200
        for key, ms in ((HOME, 0), (ARROW_RIGHT, 1000), (ARROW_RIGHT, 2000), (ARROW_LEFT, 1000)):
            app.keys(key)
            read_as(app, "sound-position", time_shown, f"00:0{ms // 1000}")
            wait_until(lambda: player_at(ms), f"the player at {ms} ms")
    results.check("the soundscape's position is read as minutes and seconds and moves by whole seconds from the keyboard",
                  position_by_seconds)

    # The settings' button that deletes the downloaded soundscapes.
    delete = ("[...document.querySelectorAll('[data-testid=step-settings] button')]"
              ".find((b) => b.textContent.trim() === 'Delete downloads')")

    def delete_downloads():
        app.click("[data-testid=gear]")
        app.wait_step("settings")
        wait(app, f"return {delete}?.disabled === false", "downloads to delete")
        expect(app.unheard(), [], "what is read wrongly in the settings")
        app.js(f"{delete}.focus(); return 1;")
        app.keys(ENTER)
        wait(app, "return document.activeElement?.closest('[role=dialog]')?.textContent.includes('Delete soundscapes?')",
             "the question, holding the focus")
        app.keys(TAB)
        expect(app.js("return document.activeElement.classList.contains('danger')"), True, "the focus on its delete")
        app.keys(ENTER)
        wait(app, f"return !document.querySelector('[role=dialog]') && {delete}.disabled", "the downloads deleted")
        # The focus stays at their place, on the row that now says nothing is downloaded,
        # not on the settings' first row.
        wait_focus(app, "!a.disabled && a.textContent.includes('Nothing downloaded')", "the focus at the deleted downloads")
        expect(app.heard("return document.activeElement"), ["group", "Soundscapes"], "the control holding the focus")
        app.click("[data-testid=gear]")
        app.wait_step("app")
    results.check("after Delete downloads is confirmed the focus stays on the downloads' row", delete_downloads)

    def download_with_enter():
        dismiss_notices(app)
        app.click("[data-tab=sound]")
        row = f"[data-testid=sound-row][data-id={TRACK_ID}]"
        wait(app, f"return !!document.querySelector('{row} [data-testid=sound-download]')", "the track to download again", 30)
        seen = app.js("return window.__sound.length")
        app.js(f"document.querySelector('{row} [data-testid=sound-download]').focus(); return 1;")
        app.keys(ENTER)
        wait(app, f"return window.__sound.slice({seen}).some(([k, p]) => k === 'state' && p.id === '{TRACK_ID}' && p.playing)",
             "the track downloaded and playing", 60)
        # The focus stays in the row as its button turns from download to play: on the row
        # itself, not on the button now in its place nor on the player's "Previous" above,
        # where one more Enter would start or change what plays.
        wait_focus(app, f"a === document.querySelector('{row}')", "the focus on the track's row")
        expect(app.heard("return document.activeElement"), ["listitem", "Tone"], "the control holding the focus")
        one_more_enter(app.driver, "a track downloaded with Enter and playing", headset=sim)
        status, state = app.driver.invoke("soundscape_state")
        expect([status, state["id"], state["playing"]], ["ok", TRACK_ID, True], "the player after one more Enter")
        app.click("[data-testid=sound-toggle]")
        wait(app, "const s = window.__sound.filter(([k]) => k === 'state'); return s.length > 0 && !s.at(-1)[1].playing",
             "paused again")
    results.check("Enter on a track's download keeps the focus on that row as its button turns to play; one more "
                  "Enter there changes nothing", download_with_enter)


# The heading of the list of the user's presets, and the EQ tab's title.
MY_PRESETS = "document.querySelector('[data-testid=view-eq] .presets h2')"
EQ_TITLE = "document.querySelector('[data-testid=view-eq] h1')"


def delete_by_keys(app, name, confirming=None):
    """Deletes the user's preset `name` from its menu by the keys alone: Enter on its menu
    button, down to Delete, Enter, Tab to the dialog's Delete, Enter. `confirming` is called
    just before that last Enter."""
    menu = ("[...document.querySelectorAll('[data-testid=eq-user-presets] li')]"
            f".find((li) => li.querySelector('[data-testid=eq-user-preset]').textContent.trim() === {json.dumps(name)})"
            ".querySelector('[data-testid=eq-preset-menu-button]')")
    app.js(f"{menu}.focus(); return 1;")
    app.keys(ENTER)
    wait(app, "return document.activeElement?.dataset.testid === 'eq-preset-rename'", f"{name}'s menu open")
    app.keys(ARROW_DOWN)
    app.keys(ENTER)
    wait(app, "return !!document.querySelector('[data-testid=eq-delete]')", "the delete confirmation")
    app.keys(TAB)
    expect(app.js("return document.activeElement?.classList.contains('danger')"), True, "the focus on the delete button")
    if confirming:
        confirming()
    app.keys(ENTER)


def open_new_preset_dialog(app):
    """Save, then, when the page offers to update the active preset, a new one: the name dialog."""
    app.click("[data-testid=eq-save]")
    wait(app, "return !!document.querySelector('[data-testid=eq-save-choice], [data-testid=eq-name]')", "a save dialog")
    app.js("document.querySelector('[data-testid=eq-save-choice] .btn.secondary:nth-child(2)')?.click(); return 1;")
    wait(app, "return !!document.querySelector('[data-testid=eq-name] input')", "the name dialog")


def type_preset_name(app, name):
    """Puts `name` into the preset name dialog's field, as typing there would."""
    app.js("""const input = document.querySelector('[data-testid=eq-name] input');
              input.value = arguments[0];
              input.dispatchEvent(new Event('input', { bubbles: true }));
              return 1;""", name)


def eq_cases(app, sim, results):
    def seed_and_open():
        preset = {"id": "e2e-warm", "name": "Warm", "gains": WARM, "createdAt": 1, "model": "QMX70.2"}
        expect(app.driver.invoke("eq_presets_set", {"presets": [preset]}), ("ok", None), "eq_presets_set")
        app.click("[data-tab=eq]")
        wait(app, "return !!document.querySelector('[data-testid=eq-user-preset]')", "the stored preset listed")
        expect(app.js("return document.querySelectorAll('[data-testid=view-eq] [role=slider]').length"), 10, "bands")
        expect(app.js("return [...document.querySelectorAll('[data-testid=view-eq] .freq')].map((e) => e.textContent)"),
               ["100", "200", "300", "400", "500", "600", "700", "800", "900", "1k"], "band frequencies")
        expect(app.unheard(), [], "what is read wrongly on the EQ tab")
        # With Custom EQ off the sliders show the set's curve: a screen reader finds them,
        # said to be disabled, and Tab passes them by.
        expect(app.js(EQ_SLIDERS), ["false", [["-1", "true"]] * 10], "the band sliders with Custom EQ off")
        # The built-in sets are one choice, named by their title; the selected one is pressed.
        sets = "[...document.querySelectorAll('[data-testid=eq-set]')]"
        marks = app.js(f"return {sets}.map((b) => [b.classList.contains('on'), b.getAttribute('aria-pressed')])")
        if not marks:
            raise AssertionError("no built-in sets shown")
        expect([pressed for _, pressed in marks], ["true" if on else "false" for on, _ in marks],
               "each set's pressed state as it is drawn")
        expect(app.heard(f"return {sets}[0].parentElement"), ["group", "Presets"], "the built-in sets")
    results.check("the EQ tab shows the headset's ten bands, disabled while Custom EQ is off, and the stored preset",
                  seed_and_open)

    def apply_preset():
        seen = len(sim.frames())
        app.click("[data-testid=eq-user-preset]")

        def sent():
            return [(f["command"], f["payload"]) for f in sim.frames()[seen:]
                    if f["vendor"] == 0x001D and f["command"] in (SELECT_SET, SET_GAINS)]
        deadline = time.monotonic() + scaled(10)
        while len(sent()) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(scaled(0.5))  # nothing more may follow
        wanted_gains = [0, 9]
        for g in WARM:
            raw = round(g * 60) & 0xFFFF
            wanted_gains += [raw >> 8, raw & 0xFF]
        expect(sent(), [(SET_GAINS, wanted_gains), (SELECT_SET, [CUSTOM_SET])], "requests at the headset")
        wait(app, "return document.querySelector('[data-testid=view-eq] h1')?.textContent.trim() === 'Warm'",
             "the preset's name as the title, not edited")
        # The headset reports the new gains: the knobs stay where the preset put them.
        wait(app, "return document.querySelector('[data-testid=view-eq] [role=slider]')?.getAttribute('aria-valuenow') === '3'",
             "the first band at +3 dB")
        app.js("document.querySelectorAll('[data-testid=toast] button').forEach((b) => b.click()); return 1;")
        expect(app.js(EQ_SLIDERS), ["true", [["0", None]] * 10], "Custom EQ on, and the band sliders usable")
        app.screenshot("eq-view.png")
    results.check("applying a preset sends one gains request and then the custom set to the headset, whose sliders "
                  "are then usable", apply_preset)

    def graph_readable():
        # The first band at +3 dB on the QMX70.2 (up to +5 dB): its value bubble above its
        # knob, clear of the switch's row above the graph; the scale's numbers (the "0" where
        # the curve runs at 0 dB) outside the plot.
        app.js("document.querySelector('[data-testid=view-eq] [role=slider]').focus(); return 1;")
        wait(app, "return document.querySelector('[data-testid=eq-bubble]')?.textContent.trim() === '+3.0 dB'",
             "the bubble at +3.0 dB")
        graph = app.js(EQ_GRAPH)
        expect(graph[:3], [True, True, True], f"bubble above its knob, apart from the row, scale outside the plot {graph[3]}")
        app.js("document.activeElement.blur(); return 1;")
    results.check("the EQ graph of a QMX70.2: a band's bubble at +3 dB above its knob and clear of the row above, the "
                  "scale clear of the curve", graph_readable)

    def save_new():
        open_new_preset_dialog(app)
        type_preset_name(app, ' warm ')
        app.click("[data-testid=eq-name] .btn.primary")
        wait(app, "return !!document.querySelector('[data-testid=eq-name] [role=alert]')", "the taken name refused")
        type_preset_name(app, 'Flat')
        app.click("[data-testid=eq-name] .btn.primary")
        wait(app, "return document.querySelectorAll('[data-testid=eq-user-preset]').length === 2", "two presets listed")
        expect_stored_presets(app.driver, [("Warm", "QMX70.2"), ("Flat", "QMX70.2")], ("name", "model"))
    results.check("a new preset is saved under a free name; a taken one is refused", save_new)

    def preset_menu():
        presets = "[...document.querySelectorAll('[data-testid=eq-user-preset]')]"
        # The preset just saved is the active one, and the only one marked.
        wait(app, f"return {presets}.map((b) => b.getAttribute('aria-current')).join() === ',true'", "the active preset marked")
        expect(app.js(f"return {presets}.map((b) => [b.textContent.trim(), !!b.querySelector('[data-icon=check]')])"),
               [["Warm", False], ["Flat", True]], "the check on the active preset")
        # Warm's menu from the keyboard: Enter opens it, the arrows move, Escape closes it.
        button = "[data-testid=eq-user-presets] li:first-child [data-testid=eq-preset-menu-button]"
        expect(app.js(f"return document.querySelector('{button}').getAttribute('aria-label')"), "Warm: Rename / Delete",
               "the menu button's name")
        focused = "document.activeElement?.dataset.testid"
        app.js(f"document.querySelector('{button}').focus(); return 1;")
        app.keys(ENTER)
        wait(app, f"return {focused} === 'eq-preset-rename'", "the menu open on its first entry")
        app.keys(ARROW_DOWN)
        expect(app.js(f"return {focused}"), "eq-preset-delete", "the focus after ArrowDown")
        app.screenshot("eq-preset-menu.png")
        app.keys(ESCAPE)
        wait(app, f"return !document.querySelector('[data-testid=eq-preset-menu]') && {focused} === 'eq-preset-menu-button'",
             "the menu closed, the focus back on its button")
        # Rename from the menu.
        app.keys(ENTER)
        wait(app, f"return {focused} === 'eq-preset-rename'", "the menu open again")
        app.keys(ENTER)
        wait(app, "return document.querySelector('[data-testid=eq-name-input]')?.value === 'Warm'", "the name dialog for Warm")
        type_preset_name(app, 'Warm evening')
        app.click("[data-testid=eq-name-save]")
        wait(app, f"return {presets}.map((b) => b.textContent.trim()).join() === 'Warm evening,Flat'", "the preset renamed")
        # Delete from Flat's menu, by the keys: the focus goes to the list's heading, which says
        # how many are left, not to the preset left in the list (one more Enter would apply
        # it) nor to the page.
        delete_by_keys(app, "Flat")
        wait(app, f"return {presets}.map((b) => b.textContent.trim()).join() === 'Warm evening'", "the preset deleted")
        wait_focus(app, f"a === {MY_PRESETS}", "the focus on the list's heading")
        expect(app.heard("return document.activeElement"), ["heading", "My presets 1"], "the control holding the focus")
        one_more_enter(app.driver, "a preset deleted with another left, custom EQ on", headset=sim)
        expect_stored_presets(app.driver, [("Warm evening",)])
    results.check("the active preset is marked; each preset's menu renames and deletes it, by keys and clicks; one more "
                  "Enter after a delete changes nothing", preset_menu)

    def first_change_after_save():
        # Every band at 0 dB, which no stored preset holds, reported by the headset; then
        # saved as "Walk", which becomes the active preset.
        app.js("[...document.querySelectorAll('[data-testid=view-eq] .actions .btn')]"
               ".find((b) => b.textContent.trim() === 'Reset to 0 dB').click(); return 1;")

        def headset_gains():
            status, snapshot = app.driver.invoke("get_device_snapshot")
            expect(status, "ok", "get_device_snapshot")
            return [b["gainDb"] for b in snapshot["state"]["eq"]["bands"]]
        wait_until(lambda: headset_gains() == [0] * 10, "the headset's bands at 0 dB")
        open_new_preset_dialog(app)
        type_preset_name(app, "Walk")
        app.click("[data-testid=eq-name-save]")
        title = "document.querySelector('[data-testid=view-eq] h1')"
        wait(app, f"return {title}.textContent.trim() === 'Walk'", "Walk active, not edited")
        # One step up on the 100 Hz band from the keyboard: the first change after the save
        # marks Walk edited and offers to undo it.
        app.js("document.querySelector('[data-testid=view-eq] [role=slider][aria-label=\"100 Hz\"]').focus(); return 1;")
        app.keys(ARROW_UP)
        wait_until(lambda: headset_gains()[0] == 0.5, "the headset's 100 Hz band at +0.5 dB")
        wait(app, f"""const undo = [...document.querySelectorAll('[data-testid=view-eq] .actions .btn')]
                        .some((b) => b.textContent.trim() === 'Undo changes');
                      return {title}.querySelector('.tag')?.textContent.trim() === 'Edited' && undo""",
             "Walk marked edited, with its undo", 10)
        expect(app.js(f"return {title}.firstChild.textContent.trim()"), "Walk", "the active preset's name")
        # Saving now offers to update Walk.
        app.click("[data-testid=eq-save]")
        wait(app, "return [...document.querySelectorAll('[data-testid=eq-save-choice] .btn')]"
                  ".some((b) => b.textContent.trim() === 'Update “Walk”')", "the offer to update Walk")
        app.keys(ESCAPE)
        wait(app, "return !document.querySelector('[data-testid=eq-save-choice]')", "the save choice closed")
        # Undo from the keyboard: the button goes once Walk is back, and the title, which names
        # Walk again without its tag, holds the focus, not the tab's first control.
        undo = ("[...document.querySelectorAll('[data-testid=view-eq] .actions .btn')]"
                ".find((b) => b.textContent.trim() === 'Undo changes')")
        app.js(f"{undo}.focus(); return 1;")
        app.keys(ENTER)
        wait_until(lambda: headset_gains()[0] == 0, "the headset's 100 Hz band back at 0 dB")
        wait(app, f"return !{undo} && !{title}.querySelector('.tag')", "Walk no longer edited")
        wait_focus(app, f"a === {title}", "the focus on the title once the changes are undone")
        expect(app.heard("return document.activeElement"), ["heading", "Walk"], "the control holding the focus")
        one_more_enter(app.driver, "the changes undone", headset=sim)
    results.check("the first change after saving a preset marks it edited and offers to undo it; one more Enter on "
                  "the title changes nothing", first_change_after_save)

    def switch(on):
        """Turns the custom EQ on or off with a click on its switch, as the headset then reports."""
        box = "document.querySelector('[data-testid=view-eq] [role=switch]')"
        if app.js(f"return {box}.getAttribute('aria-checked')") != str(on).lower():
            app.js(f"{box}.click(); return 1;")
        wait_until(lambda: (app.driver.invoke("get_device_snapshot")[1]["state"]["eq"]["selected"] == CUSTOM_SET) == on,
                   f"the custom EQ {'on' if on else 'off'} at the headset")
        wait(app, f"return {box}.getAttribute('aria-checked') === '{str(on).lower()}'", "the switch as the headset has it")

    def deletes_then_enter():
        # Each delete takes its row and the menu button the dialog gave the focus back to: the
        # focus goes to the list's heading while a preset is left, to the tab's title once none
        # is, never to a preset (one more Enter applies it) or the custom EQ's switch (one more
        # Enter turns it on). One more Enter there changes nothing, custom EQ on and off. With
        # custom EQ on, in the window at its least size and the sheet scrolled to its end, the
        # place the focus goes to is brought into sight, with the keyboard's ring.
        presets = "[...document.querySelectorAll('[data-testid=eq-user-preset]')].map((b) => b.textContent.trim()).join()"
        for on, names in ((True, ["Warm evening", "Walk"]), (False, ["Evening", "Morning"])):
            if not on:
                switch(True)
                for name in names:
                    open_new_preset_dialog(app)
                    type_preset_name(app, name)
                    app.click("[data-testid=eq-name-save]")
                    wait(app, f"return {presets}.split(',').includes({json.dumps(name)})", f"{name} saved")
            switch(on)
            wait(app, f"return {presets} === {json.dumps(','.join(names))}", f"the presets {names}")
            with app.window_size(900, 640) if on else contextlib.nullcontext():
                for left, name in enumerate(names):
                    state = "on" if on else "off"
                    what = f"{name} deleted with {'another' if left == 0 else 'none'} left, custom EQ {state}"
                    if on:
                        app.js("const m = document.querySelector('main.sheet'); m.scrollTop = m.scrollHeight; return 1;")
                    # What the check is about: the title lies above the sheet's shown part as the
                    # last delete is confirmed.
                    title_away = lambda: expect(  # noqa: E731
                        app.js(f"return {EQ_TITLE}.getBoundingClientRect().bottom"
                               " < document.querySelector('main.sheet').getBoundingClientRect().top"), True,
                        f"{what}: the tab's title above the scrolled sheet as the delete is confirmed")
                    delete_by_keys(app, name, title_away if on and left == 1 else None)
                    place = MY_PRESETS if left == 0 else EQ_TITLE
                    wait_focus(app, f"a === {place}", f"the focus after {name} was deleted")
                    if on:
                        seen = focus_seen(app.driver, what)
                        expect(seen["ring"], RING, f"{what}: the ring of {seen['held']!r} (style, width, focus colour, drawn)")
                    one_more_enter(app.driver, what, headset=sim)
        expect_stored_presets(app.driver, [])

        # A built-in set, then the default sound brought back from the keyboard: its button
        # goes, the card holds the focus, and one more Enter there changes nothing.
        app.click("[data-testid=eq-set]")
        restore = "document.querySelector('[data-testid=eq-default-restore]')"
        wait(app, f"return !!{restore} && !{restore}.disabled", "the default sound's button")
        app.js(f"{restore}.focus(); return 1;")
        app.keys(ENTER)
        wait_until(lambda: app.driver.invoke("get_device_snapshot")[1]["state"]["eq"]["selected"] == 0,
                   "the default sound at the headset")
        wait_focus(app, "a.dataset.testid === 'eq-default'", "the focus on the default card")
        one_more_enter(app.driver, "the default sound brought back", headset=sim)
    results.check("a preset deleted from its menu, with another left and with none, custom EQ on and off, and the "
                  "default sound brought back: the focus on a place where one more Enter changes nothing",
                  deletes_then_enter)


def game_cases(app, results):
    def intro_and_play():
        app.click("[data-tab=mine]")
        wait(app, "return !!document.querySelector('[data-testid=sweeper-intro]')", "the introduction")
        app.click("[data-testid=sweeper-intro] .btn.primary")
        wait(app, "return !document.querySelector('[data-testid=sweeper-intro]')", "the introduction closed")
        app.click("[data-testid=sweeper-board] [data-row='4'][data-col='4']")
        expect(app.js("return document.querySelector('[data-testid=sweeper-board]').dataset.state"), "playing",
               "state after the first reveal")
        opened = app.js("return document.querySelectorAll('[data-testid=sweeper-board] .tile.open').length")
        if not 9 <= opened <= 42:
            raise AssertionError(f"first opening: {opened} tiles")
        expect(app.unheard(), [], "what is read wrongly on the game's tab")
        app.screenshot("game.png")
    results.check("the game opens with its introduction; the first reveal starts play with a safe opening",
                  intro_and_play)

    def leave_asks():
        app.click("[data-tab=lab]")
        wait(app, "return !!document.querySelector('[data-testid=sweeper-leave]')", "the leave dialog")
        expect(shown_tab(app), "mine", "tab while asking")
        app.click("[data-testid=sweeper-leave] .btn.secondary")
        wait(app, "return !document.querySelector('[data-testid=sweeper-leave]')", "the dialog closed")
        expect((shown_tab(app), app.js("return document.querySelector('[data-testid=sweeper-board]').dataset.state")),
               ("mine", "playing"), "staying keeps the game")
        app.click("[data-tab=lab]")
        wait(app, "return !!document.querySelector('[data-testid=sweeper-leave]')", "the leave dialog again")
        app.click("[data-testid=sweeper-leave-confirm]")
        wait(app, "return document.querySelector('[role=tabpanel]')?.dataset.tab === 'lab'", "the Lab tab after leaving")
    results.check("leaving the game mid-play asks first; staying keeps it, leaving goes", leave_asks)

    def end_animation():
        app.click("[data-tab=mine]")
        wait(app, "return document.querySelector('[data-testid=sweeper-board]')?.dataset.state === 'ready'", "a new board")
        # Reveal tile after tile until the game ends. The canvas is looked at every frame
        # from the start: the animation's first frame shows whatever the load. After a loss
        # it is looked at until the falling headphones show (drawn in their slate colour,
        # not left to an emoji font) or the animation has ended (drawn, then cleared): it
        # keeps its own clock, which a busy machine slows down. The deadline is only for an
        # animation that never starts or never ends.
        outcome = app.driver.execute_async("""
            const [limit, done] = arguments;
            const board = document.querySelector('[data-testid=sweeper-board]');
            const ended = () => board.dataset.state === 'won' || board.dataset.state === 'lost';
            const canvas = document.querySelector('[data-testid=sweeper-animation]');
            let endedAt = null;
            let drawn = false;
            let headphones = false;
            const look = () => {
              if (ended()) {
                if (endedAt === null) endedAt = performance.now();
                const { width, height } = canvas;
                const data = width && height ? canvas.getContext('2d').getImageData(0, 0, width, height).data : [];
                let shown = false;
                for (let i = 0; i < data.length; i += 4) {
                  if (data[i + 3] === 0) continue;
                  shown = true;
                  if (data[i + 3] > 200 && Math.abs(data[i] - 0x4a) < 12 && Math.abs(data[i + 1] - 0x53) < 12
                      && Math.abs(data[i + 2] - 0x70) < 12) { headphones = true; break; }
                }
                const over = drawn && !shown;
                drawn = drawn || shown;
                const lost = board.dataset.state === 'lost';
                if ((drawn && (!lost || headphones)) || over || performance.now() - endedAt > limit)
                  return done([board.dataset.state, drawn, headphones]);
              }
              requestAnimationFrame(look);
            };
            requestAnimationFrame(look);
            (async () => {
              for (const tile of board.querySelectorAll('.tile')) {
                if (ended()) break;
                if (!tile.classList.contains('open')) tile.click();
                await new Promise((r) => setTimeout(r, 0));
              }
            })();""", int(scaled(10) * 1000))
        if outcome[0] not in ("won", "lost"):
            raise AssertionError(f"the game did not end: {outcome}")
        expect(outcome[1], True, f"something drawn after the game was {outcome[0]}")
        # The animation covers the window, not only the view.
        expect(app.js("const r = document.querySelector('[data-testid=sweeper-animation]').getBoundingClientRect();"
                      " return [r.left, r.top, r.width === innerWidth, r.height === innerHeight]"),
               [0, 0, True, True], "the animation's canvas over the whole window")
        if outcome[0] == "lost":
            expect(outcome[2], True, "headphones falling after the loss")
        app.screenshot(f"game-{outcome[0]}.png")
    results.check("the end of a game plays its animation on the canvas", end_animation)

    def keyboard_play():
        app.click("[data-testid=sweeper-new]")
        board = "document.querySelector('[data-testid=sweeper-board]')"
        wait(app, f"return {board}.dataset.state === 'ready'", "a new board")
        expect(app.js(f"return {board}.querySelectorAll('[tabindex=\"0\"]').length"), 1, "the board's tab stops")
        app.js(f"{board}.querySelector('[tabindex=\"0\"]').focus(); return 1;")
        for key in [ARROW_DOWN] * 4 + [ARROW_RIGHT] * 4:
            app.keys(key)
        at = "const a = document.activeElement; return [a.dataset.row, a.dataset.col, a.getAttribute('aria-label')];"
        expect(app.js(at), ["4", "4", "Unchecked (5, 5)"], "the focused tile after four steps down and right")
        app.keys("f")
        expect(app.js(at)[2], "Flagged (5, 5)", "F flags the tile")
        app.keys("f")
        expect(app.js(at)[2], "Unchecked (5, 5)", "F again takes the flag away")
        app.keys(ENTER)
        wait(app, f"return {board}.dataset.state === 'playing'", "Enter opens the tile and starts the game")
        expect(app.js("return document.activeElement.classList.contains('open')"), True, "the focused tile open")
        app.click("[data-testid=sweeper-new]")
        wait(app, f"return {board}.dataset.state === 'ready'", "a new board again")
    results.check("the game is played from the keyboard: arrows move, F flags, Enter opens", keyboard_play)

    def podium():
        app.js("[...document.querySelectorAll('[data-testid=view-mine] button')]"
               ".find((b) => b.textContent.trim() === 'Show all').click(); return 1;")
        wait(app, "return document.querySelectorAll('[data-testid=sweeper-board-all] li').length === 5",
             "the full board's five entries", 30)
        # The trophy and the medals are drawn from the page's own pictures, each with its
        # outline in the window; no character is left for an emoji font (the window's desktop
        # has none) to draw as an empty box.
        rows = app.js("""return [...document.querySelectorAll('[data-testid=sweeper-board-all] li')].map((li) => {
                           const rank = li.querySelector('.rank') ?? li.firstElementChild;
                           const svg = rank.querySelector('svg');
                           const drawn = !!svg && svg.getBoundingClientRect().width > 0
                             && [...svg.querySelectorAll('path')].some((p) => p.getBBox().width > 0);
                           return [rank.textContent.trim(), svg?.dataset.icon ?? null, drawn];
                         });""")
        expect(rows, [["#1", "trophy", True], ["#2", "military_tech", True], ["#3", "military_tech", True],
                      ["#4", None, False], ["#5", None, False]], "the podium's ranks and pictures")
        expect(app.js("return /\\p{Extended_Pictographic}/u"
                      ".test(document.querySelector('[data-testid=sweeper-board-all]').textContent)"),
               False, "pictographs written on the full board")
        app.screenshot("game-board.png")
        app.keys(ESCAPE)
        wait(app, "return !document.querySelector('[data-testid=sweeper-board-all]')", "the full board closed")
    results.check("the full board's podium draws its trophy and medals as pictures", podium)


# How the updater's check fails when the feed answered without a release, and how it
# begins when no server was reached.
NO_RELEASE = "Could not fetch a valid release JSON from the remote"
UNREACHED = "Could not reach the update server: "


def update_cases(app, results, url_map):
    status = "return document.querySelector('[data-testid=update-status]')?.textContent.trim()"

    def check_shows(text):
        app.click("[data-testid=update-check]")
        wait(app, f"{status} === {json.dumps(text)}", f"the update status {text!r}", 30)
        # Said as it shows: the status line is a live region, the focus left on the button.
        expect(app.heard("return document.querySelector('[data-testid=update-status]')")[0], "status",
               "the role of the update status")

    def no_release_and_no_server():
        app.click("[data-testid=gear]")
        app.wait_step("settings")
        try:
            # The storage serves no release document: its 404 means none is published.
            expect(app.driver.invoke("plugin:updater|check"), ("err", NO_RELEASE), "the check against a 404")
            check_shows(TEXT["update.upToDate"])
            # The storage's origin sent to a port that takes no connection: no feed reached.
            with open(url_map) as f:
                served = f.read()
            closed = socket.socket()
            try:
                closed.bind(("127.0.0.1", 0))
                write_atomically(url_map, json.dumps({origin: f"https://127.0.0.1:{closed.getsockname()[1]}"
                                                      for origin in json.loads(served)}))
                answer = app.driver.invoke("plugin:updater|check")
                if answer[0] != "err" or not answer[1].startswith(UNREACHED):
                    raise AssertionError(f"the check with no server reached answered {answer!r}")
                check_shows(TEXT["update.failed"])
            finally:
                write_atomically(url_map, served)
                closed.close()
        finally:
            app.click("[data-testid=gear]")
            app.wait_step("app")
    results.check("Check for updates: a feed that answers 404 is up to date, a feed not reached shows the failure, "
                  "each said in the status's live region", no_release_and_no_server)


def write_atomically(path, text):
    """Replaces the file at `path` in one step: a reader finds the old text or the new."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def language_cases(app, results):
    def back_and_previous():
        # The header's back arrow and the player's "Previous" and "Next" are all on the Sound
        # tab: each language names them apart, and "Next" is not the word of a step's
        # "Continue".
        names = {}
        for locale in ("de", "fi", "en"):
            app.click("[data-testid=gear]")
            app.wait_step("settings")
            app.click("[data-testid=settings-language]")
            app.wait_step("language-settings")
            app.click(f"[data-locale={locale}]")
            wait(app, f"return document.documentElement.lang === '{locale}'", f"the page in {locale}")
            app.click("[data-testid=language-confirm]")
            app.wait_step("settings")
            app.click("[data-testid=gear]")
            app.wait_step("app")
            app.click("[data-tab=sound]")
            wait(app, "return !!document.querySelector('[data-testid=sound-prev]')", "the player")
            names[locale] = app.labels("[data-testid=back], [data-testid=sound-prev], [data-testid=sound-next]")
        expect(names["de"], ["Zurück", "Vorheriger Titel", "Nächster Titel"],
               "the German names of back, previous and next")
        same = {locale: found for locale, found in names.items() if len(set(found)) != 3}
        expect(same, {}, "languages naming back, previous and next alike")
    results.check("the header's back arrow and the player's previous and next buttons have names of their own in every "
                  "language", back_and_previous)


if __name__ == "__main__":
    sys.exit(main())
