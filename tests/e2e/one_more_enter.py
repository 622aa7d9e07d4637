"""One more Enter where the page left the focus after a control went away (a preset deleted,
a dialog closed, a button that waited): whatever the page chose to hold the focus, it is in
sight, and the press changes nothing on the headset or the dongle. The scripts that drive
the headset and dongle views call it after each such action."""

from run_e2e import expect, press_keys

ENTER = "\ue007"
# Request words that set something on the headset (never a read): the EQ's set and gains,
# multipoint, noise control and transparency, voice prompts, the broadcast's search, join,
# code and leave, the resets and the name.
HEADSET_SETS = {0x0A03, 0x0A06, 0x0E00, 0x1001, 0x1004, 0x1013, 0x3E01, 0x3E02, 0x3E03, 0x3E04, 0x3E05, 0x3E06,
                0x3E0B, 0x3E0C, 0x3E0E}
# Control opcodes that change the dongle: its mode and transport, its pairing, its microphone.
DONGLE_SETS = {0x10, 0x11, 0x14}
# What the page shows of the settings it can change, each such control with its state: a
# press that sets something shows at once, before the device has answered. Found by what
# they are (a pressed tile, a switch, a slider) as well as by the page's own mark, so that
# a control the page forgot to mark is still watched.
SHOWN = """
    const watched = '[data-changes-device], [aria-pressed], [role=switch], [role=slider], input[type=range]';
    return [...document.querySelectorAll(watched)].map((e) => [
      e.dataset.testid ?? e.dataset.mode ?? e.dataset.policy ?? e.dataset.band ?? e.textContent.trim(),
      e.getAttribute('aria-pressed') ?? e.getAttribute('aria-checked') ?? e.getAttribute('aria-current')
        ?? e.getAttribute('aria-valuenow') ?? e.getAttribute('aria-label')]);"""

# Where the element holding the focus stands and how it shows it (null on the page's body):
# whether it is in sight (as much of it as the window and every scrolling box it lies in
# can show: all of it, or as much as fits), its box and that visible box, and its outline:
# style, width, whether in the page's focus colour, and whether the engine draws it
# (:focus-visible).
FOCUS_SEEN = """
    const a = document.activeElement;
    if (!a || a === document.body || a === document.documentElement) return null;
    const r = a.getBoundingClientRect();
    let [left, top, right, bottom] = [0, 0, innerWidth, innerHeight];
    for (let p = a.parentElement; p && p !== document.documentElement; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (!/auto|scroll|hidden|clip/.test(s.overflowX + s.overflowY)) continue;
      const b = p.getBoundingClientRect();
      [left, top, right, bottom] = [Math.max(left, b.left), Math.max(top, b.top), Math.min(right, b.right), Math.min(bottom, b.bottom)];
    }
    const shown = (from, to, lo, hi) => Math.min(to, hi) - Math.max(from, lo) >= Math.min(to - from, hi - lo) - 1;
    const probe = document.createElement('span');
    probe.style.outlineColor = 'var(--v-focus)';
    document.body.append(probe);
    const focus = getComputedStyle(probe).outlineColor;
    probe.remove();
    const s = getComputedStyle(a);
    return {inside: shown(r.left, r.right, left, right) && shown(r.top, r.bottom, top, bottom),
            ring: [s.outlineStyle, s.outlineWidth, s.outlineColor === focus, a.matches(':focus-visible')],
            box: [r.left, r.top, r.right, r.bottom].map(Math.round), view: [left, top, right, bottom].map(Math.round),
            held: a.outerHTML.slice(0, 160)};"""
# The ring of keyboard focus: solid, 2 px, in the page's focus colour, drawn.
RING = ["solid", "2px", True, True]


def focus_seen(driver, what):
    """Where the focus is and how it shows (FOCUS_SEEN); fails when it is on the page's body or
    out of sight."""
    seen = driver.execute(FOCUS_SEEN)
    if seen is None:
        raise AssertionError(f"{what}: the focus is on the page's body")
    if not seen["inside"]:
        raise AssertionError(f"{what}: the focus is out of sight: {seen['held']!r} at {seen['box']}, the visible box {seen['view']}")
    return seen


def headset_held(driver):
    """The headset's settings as the program reads them from it again."""
    expect(driver.invoke("refresh_device"), ("ok", None), "the headset read again")
    status, snapshot = driver.invoke("get_device_snapshot")
    expect(status, "ok", "get_device_snapshot")
    state = snapshot["state"]
    return {"eq": [state["eq"]["selected"], [b["gainDb"] for b in state["eq"]["bands"]]],
            "anc": [state["anc"]["active"], state["anc"].get("leakthroughStep")],
            "multipoint": state.get("multipoint"),
            "promptVolume": (state.get("promptVolume") or {}).get("currentDb"),
            "name": state.get("name"),
            "auracast": (state.get("auracast") or {}).get("status")}


def one_more_enter(driver, what, headset=None, dongle=None):
    """Presses Enter on what holds the focus after `what`, and checks that it set nothing:
    the focus is in sight (not on the page's body, nor scrolled away), the page shows every
    setting as before, no request that sets something reached the
    simulated headset (`headset`) or dongle (`dongle`), and what the program then reads
    of the headset and what the dongle holds are as before. Answers the element that held
    the focus."""
    held = focus_seen(driver, what)["held"]
    # The page shown once the headset has been read again: a read may bring news of its own
    # (a search the headset has ended meanwhile).
    held_before = headset_held(driver) if headset else None
    before = [driver.execute(SHOWN), held_before, dongle.state() if dongle else None]
    frames = len(headset.frames()) if headset else 0
    requests = len(dongle.control({"cmd": "requests"})["requests"]) if dongle else 0
    press_keys(driver, ENTER)
    # The page shows a press's change at once; two frames, and it has drawn it.
    driver.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
    shown = driver.execute(SHOWN)
    # Reading the headset again goes to it after any request the press sent, and comes back
    # once that has been answered.
    after = [shown, headset_held(driver) if headset else None, dongle.state() if dongle else None]
    sets = [hex(f["command"]) for f in (headset.frames()[frames:] if headset else [])
            if f["vendor"] == 0x001D and f["command"] in HEADSET_SETS]
    sets += [hex(r["opcode"]) for r in (dongle.control({"cmd": "requests"})["requests"][requests:] if dongle else [])
             if r["opcode"] in DONGLE_SETS]
    expect(sets, [], f"{what}: what one more Enter on {held!r} sent")
    expect(after, before, f"{what}: the settings after one more Enter on {held!r}")
    return held
