#!/usr/bin/env python3
"""End to end: the real program updates a headset's firmware through its window, over
the Bluetooth route. bluetoothd is python3-dbusmock's bluez5 on a private bus; the headset
is the simulated-headset program on the test build's RFCOMM socket folder, scripted to
take the update (data requests, validation, a reboot that refuses connects for a while,
the commit); the catalogue is the test HTTPS server program with its own CA, reached
through the test-seam origin map, its image signed with the build's throw-away key."""

import hashlib
import json
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (click_element, expect, map_urls, parse_options, press_keys, private_env, run_script,  # noqa: E402
                     scaled, start_https_server, stop_https_server, write)
from e2e_connection import DEVICE_ID, DEVICE_NAME, Bench, invoke_text  # noqa: E402

STORAGE_ORIGIN = "https://storage.tamri.invalid"


def upgrade_file(size, seed):
    """A valid upgrade file: header, one PARTDATA section, the footer."""
    header = b"APPUHDR0" + struct.pack(">I", 8) + b"QMX702\0\0"
    data = bytes((i * 31 + seed) & 0xFF for i in range(size))
    return header + b"PARTDATA" + struct.pack(">I", size) + data + b"APPUPFTR" + struct.pack(">I", 0)


def catalogue_branch(branch_id, name, version):
    """A branch of the catalogue's manifest, its image at the one path the catalogue serves."""
    return {"id": branch_id, "name": name, "description_en": f"{name} line", "description_fi": name,
            "description_de": name, "latest_version": version, "firmware_path": "qmx702/fw-3.9.0.bin"}


def write_manifest(home, branches):
    """The catalogue's manifest of the QMX70.2, as the server in `home` serves it from now on."""
    path = os.path.join(home, "serve", "tamri-firmwares", "qmx702", "qmx702_firmware-manifest-debug-test.json")
    write(path, json.dumps({"branches": branches}).encode())


def start_catalogue(program, home, keys, image, env):
    """The test HTTPS server program serving a signed per-model catalogue, with the
    program's requests for the storage origin sent to it; returns the server process."""
    cert_dir = os.path.join(home, "https")
    serve = os.path.join(home, "serve")
    base = os.path.join(serve, "tamri-firmwares", "qmx702")
    os.makedirs(cert_dir)
    stable = dict(catalogue_branch("stable", "Stable", "3.9.0"), description_fi="Vakaa", description_de="Stabil")
    write_manifest(home, [stable])
    image_path = os.path.join(base, "fw-3.9.0.bin")
    write(image_path, image)
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", os.path.join(keys, "headset.key"), "-out",
                    image_path + ".sig", image_path], check=True)
    proc, port = start_https_server(program, cert_dir, serve)
    map_urls(env, home, STORAGE_ORIGIN, port, os.path.join(cert_dir, "ca.pem"))
    return proc


def watch_upgrade_events(driver, answer_questions=True):
    """Records every upgrade event the page receives, in order, in window.__up, and counts
    the refused closes in window.__blocked. With `answer_questions` the page answers each
    question with confirm, as its dialog does when the user accepts."""
    driver.execute("""
        window.__answer = arguments[0];
        window.__up = [];
        window.__blocked = 0;
        for (const name of ['progress', 'phase', 'confirm', 'state', 'error'])
          window.__TAMRI__.listen('upgrade://' + name, (e) => {
            window.__up.push([name, e.payload]);
            if (window.__answer && name === 'confirm')
              window.__TAMRI__.invoke('confirm', {kind: e.payload.kind, proceed: true});
          });
        window.__TAMRI__.listen('upgrade://close-blocked', () => window.__blocked++);
        return 1;""", answer_questions)


def upgrade_events(driver):
    return driver.execute("return window.__up") or []


def answer_questions(driver, answer):
    """Whether the page answers the headset's questions (as its dialog does on accept) or
    leaves them open."""
    driver.execute("window.__answer = arguments[0]; return 1;", answer)


def start_when_ready(driver, branch, timeout=30):
    """start_upgrade once the session is ready again (it shakes hands anew after an update
    has given the link back)."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        answer = driver.invoke("start_upgrade", {"branch_id": branch})
        busy = answer[0] != "ok" and isinstance(answer[1], dict) and answer[1].get("code") == "session_not_ready"
        if not busy or time.monotonic() > deadline:
            return answer
        time.sleep(0.05)


def wait_upgrade_end(driver, timeout=60):
    """Every upgrade event up to the first end (a state or an error)."""
    ended = driver.wait_for("return window.__up.some(([n]) => n === 'state' || n === 'error')", timeout=timeout)
    seen = upgrade_events(driver)
    if not ended:
        raise AssertionError(f"the update did not end: {seen!r}"[:2000])
    return seen


def expect_close_refused(driver):
    """While an update runs, upgrade_active says so and the window refuses to close."""
    expect(driver.invoke("upgrade_active"), ("ok", True), "upgrade_active while running")
    blocked = driver.execute("return window.__blocked")
    driver.execute("window.close(); return 1;")
    expect(driver.wait_for(f"return window.__blocked > {blocked}", timeout=10), True, "close-blocked event")
    expect(driver.wait_for("return !!window.__TAMRI__", timeout=5), True, "the window still open")


def expect_completed_road(seen):
    """The events of an update that ran through the headset's reboot to "completed"."""
    expect(seen[-1], ["state", {"state": "completed"}], f"the update's end {seen[-3:]!r}")
    if any(n == "error" for n, _ in seen):
        raise AssertionError(f"an error event: {seen!r}")
    stages = [p["stage"] for n, p in seen if n == "phase"]
    expect(stages, ["rebooting", "reconnecting", "committing", "committing"], "phases")
    percents = [p["percent"] for n, p in seen if n == "progress"]
    expect(percents[-1], 100, "progress reaches 100")
    if any(b <= a for a, b in zip(percents, percents[1:])):
        raise AssertionError(f"progress not rising: {percents!r}")


def wait_inactive(driver, timeout=10):
    deadline = time.monotonic() + scaled(timeout)
    while driver.invoke("upgrade_active") != ("ok", False):
        if time.monotonic() > deadline:
            raise AssertionError("upgrade_active still true after the end")
        time.sleep(0.05)


def headset_script(folder, image, **knobs):
    """The control line's body that scripts a simulated headset to take `image`: the image
    is written to a file in `folder` that the simulator reads."""
    path = os.path.join(folder, "expected.bin")
    with open(path, "wb") as f:
        f.write(image)
    line = {"image_file": path, "request_size": 2000, "validation_polls": 2, "reboot_ms": 300}
    line.update(knobs)
    return line


def main():
    opts = parse_options("--sim", "--https", "--keys")

    def body(run):
        env = private_env(run.scratch)
        branch_image = upgrade_file(6000, 3)
        run.on_end(stop_https_server, start_catalogue(opts.https, run.scratch, opts.keys, branch_image, env))
        bench = Bench(run, opts.app, opts.sim, opts.artifacts, env=env)
        run_cases(bench.driver, run.results, bench.sim, bench.home, branch_image)
        run.results.check("the version picker in the window: the focus on a version neither chooses it nor looks "
                          "chosen; the arrows choose; the chosen version installs, named in the large line until "
                          "its bytes move, then the percent", lambda: version_picker(bench, run.scratch, branch_image))
        run.results.check("the headset took every request and update packet the program sent",
                          lambda: expect(bench.sim.refusals(), [], "refusals"))
    return run_script(body, "tamri-e2e-upgrade-")


def run_cases(driver, results, sim, home, branch_image):
    if not driver.wait_for("return document.readyState === 'complete' && !!window.__TAMRI__"):
        raise RuntimeError("the page did not load")
    watch_upgrade_events(driver)

    def script_headset(image, **knobs):
        line = dict(headset_script(home, image, **knobs), cmd="upgrade")
        expect(sim.control(line), "ok", "headset scripted")

    def follow_to_the_end(update):
        driver.execute("window.__up = []; return 1;")
        expect(update(), ("ok", None), "start_upgrade answer")
        return wait_upgrade_end(driver)

    def connect():
        status, info = invoke_text(driver, "connect", {"device_id": DEVICE_ID, "device_name": DEVICE_NAME})
        expect(status, "ok", f"connect answer {info!r}")
    results.check("the headset connects over the RFCOMM seam", connect)

    def check():
        status, answer = invoke_text(driver, "check_firmware")
        expect(status, "ok", f"check_firmware {answer!r}")
        expect(list(answer.keys()), ["branches", "update_available", "current_version"], "check keys")
        expect(answer["update_available"], True, "update available")
        expect(answer["current_version"], "3.4.0", "current version")
        expect(answer["branches"][0]["id"], "stable", "branch id")
        expect(answer["branches"][0]["description"], "Stable line", "English description")
    results.check("check_firmware reads the signed catalogue over HTTPS", check)

    def branch_update():
        script_headset(branch_image)

        def start():
            answer = driver.invoke("start_upgrade", {"branch_id": "stable"})
            expect_close_refused(driver)
            return answer
        expect_completed_road(follow_to_the_end(start))
        record = json.loads(sim.control({"cmd": "upgrade_record"}))
        expect(record["committed_whole"], True, f"the headset committed the whole image {record!r}")
        expect(record["reboots"], 1, "one reboot")
        wait_inactive(driver)
    results.check("a catalogue branch runs through the headset's reboot to completed; the window stays open",
                  branch_update)

    def file_update():
        image = upgrade_file(3500, 9)
        status, staged = driver.invoke("stage_firmware_file", raw_bytes=list(image))
        expect(status, "ok", f"stage answer {staged!r}")
        expect(staged["size"], len(image), "staged size")
        expect(staged["sha256"], hashlib.sha256(image).hexdigest(), "staged digest")
        # The headset also asks the page about its battery before it starts.
        script_headset(image, warnings=[0x0021])
        # The session reads the headset again after the last update before it takes another.
        seen = follow_to_the_end(lambda: start_when_ready(driver, "file"))
        expect(seen[-1], ["state", {"state": "completed"}], f"the update's end {seen[-3:]!r}")
        expect([p["kind"] for n, p in seen if n == "confirm"], ["battery_low"], "the page's question")
        record = json.loads(sim.control({"cmd": "upgrade_record"}))
        expect(record["committed_whole"], True, f"the headset committed the staged file {record!r}")
    results.check("a staged file updates the headset too, after the page's battery question", file_update)

    def abort_after_open_question():
        image = upgrade_file(3000, 5)
        expect(driver.invoke("stage_firmware_file", raw_bytes=list(image))[0], "ok", "staged")
        # The headset asks about its battery; the page leaves it open, and the headset then
        # reports an error that ends the update.
        answer_questions(driver, False)
        try:
            script_headset(image, warnings=[0x0021],
                           faults=[{"step": "warning_ack", "kind": "device_error", "code": 0x0030}])
            seen = follow_to_the_end(lambda: start_when_ready(driver, "file"))
            expect([p["kind"] for n, p in seen if n == "confirm"], ["battery_low"], "the open question")
            expect(seen[-1], ["error", {"detail": "0x0030", "reason": "device_error"}], "the first update's end")
            wait_inactive(driver)
            # The next update gets to the commit request, which the headset holds back; the
            # page aborts in that gap.
            script_headset(image, faults=[{"step": "reboot", "kind": "silence"}])
            driver.execute("window.__up = []; return 1;")
            expect(start_when_ready(driver, "file"), ("ok", None), "second start_upgrade")
            committing = "return window.__up.some(([n, p]) => n === 'phase' && p.stage === 'committing')"
            expect(driver.wait_for(committing, timeout=60), True, "the commit stage reached")
            expect(driver.invoke("abort"), ("ok", None), "abort answer")
            seen = wait_upgrade_end(driver)
            expect(seen[-1], ["error", {"detail": None, "reason": "user_aborted"}], f"the aborted update's end {seen[-3:]!r}")
            record = json.loads(sim.control({"cmd": "upgrade_record"}))
            expect(record["committed"], False, f"nothing committed {record!r}")
            wait_inactive(driver)
        finally:
            answer_questions(driver, True)
    results.check("an abort after an earlier update's unanswered question stops the headset, which commits nothing",
                  abort_after_open_question)


# Notes every text the updating step's large line shows, in order, in window.__large.
WATCH_LARGE_LINE = """
window.__large = [];
const note = () => {
  const text = document.querySelector('[data-testid=update-percent]')?.textContent.trim();
  if (text && window.__large.at(-1) !== text) window.__large.push(text);
};
new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
return 1;"""


def large_line_kinds(texts):
    """The large line's texts in order, each as "percent" or itself, repeats folded."""
    kinds = []
    for text in texts:
        kind = "percent" if text.endswith(" %") and text[:-2].isdigit() else text
        if not kinds or kinds[-1] != kind:
            kinds.append(kind)
    return kinds


def version_picker(bench, home, image):
    """Three versions in the catalogue; the user asks the Lab tab for an update and meets
    the picker with the keyboard, then installs the version chosen."""
    from e2e_headset_views import View  # it imports this script's helpers
    view = View(bench)
    driver = bench.driver
    write_manifest(home, [catalogue_branch("stable", "Stable", "3.9.0"), catalogue_branch("beta", "Beta", "4.1.0"),
                          catalogue_branch("preview", "Preview", "4.2.0")])
    # A fresh start of the program (this page asked its window to close before: it keeps
    # no storage since), then the first run's two steps by clicks.
    driver.stop()
    driver.start(bench.app, ["--automation"])
    view.wait("return document.documentElement.dataset.ready === '1'", "the page started")
    for selector in ("[data-locale=en]", "[data-testid=language-confirm]", "[data-testid=eula-agree]",
                     "[data-testid=eula-continue]"):
        click_element(driver, selector)
    view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'discovery'", "discovery step")
    view.click(f"[data-testid=device-card][data-device-id={DEVICE_ID}] [data-testid=device-connect]")
    view.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
              "the Lab tab, connected", 30)
    # The automatic check offers the newest version; the notice's button starts the flow
    # (a notice of new soundscapes, when it comes first, is put off).
    view.wait("document.querySelector('[data-testid=new-soundscapes] .btn.secondary')?.click();"
              " return !!document.querySelector('[data-testid=fw-notice]')", "the new firmware's notice", 30)
    view.click("[data-testid=fw-notice] .btn.primary")
    view.wait_for_element("[data-testid=branch-picker]", 30)
    # The keyboard's focus on a version (back to it from the next control): a focus ring,
    # not chosen, and nothing to update yet.
    view.wait("return document.activeElement?.dataset.testid === 'branch-row'", "the focus on a version")
    first = view.js("return document.activeElement.textContent.trim()")
    press_keys(driver, "\ue004")  # Tab
    press_keys(driver, "Shift", "\ue004")
    looks = """
        const rows = [...document.querySelectorAll('[data-testid=branch-row]')];
        const row = document.activeElement;
        const s = getComputedStyle(row);
        const mark = getComputedStyle(row.querySelector('.mark'));
        return [row.textContent.trim(), row.getAttribute('aria-checked'), s.outlineStyle, s.borderTopColor,
                s.backgroundColor, mark.borderTopWidth, document.querySelector('[data-testid=branch-update]').disabled,
                rows.filter((r) => r.tabIndex === 0).length];"""
    focused = view.js(looks)
    expect([focused[0], focused[1], focused[2], focused[6], focused[7]], [first, "false", "solid", True, 1],
           "the focused version: a focus ring, not chosen, Update disabled, one tab stop")
    view.screenshot("branch-picker-focus.png")
    press_keys(driver, "\ue015")  # ArrowDown
    chosen = view.js(looks)
    expect([chosen[1], chosen[6], chosen[7]], ["true", False, 1], "the next version chosen by the arrow key")
    if chosen[0] == first:
        raise AssertionError("the arrow key did not move")
    if chosen[3] == focused[3] or chosen[4] == focused[4] or chosen[5] == focused[5]:
        raise AssertionError(f"a chosen version looks like a focused one: {chosen!r} and {focused!r}")
    view.screenshot("branch-picker-chosen.png")
    # The chosen version installs: the large line names it while it downloads and after its
    # bytes have moved (the headset restarting), and shows the percent while they move.
    version = view.js("return document.querySelector('[data-testid=branch-row][aria-checked=true] strong + .sub')"
                      ".textContent.trim()")
    expect(bench.sim.control(dict(headset_script(home, image), cmd="upgrade")), "ok", "headset scripted")
    view.js(WATCH_LARGE_LINE)
    view.click("[data-testid=branch-update]")
    view.click("[data-testid=fw-start]")
    view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'complete'", "the update completed", 90)
    kinds = large_line_kinds(view.js("return window.__large"))
    expect(kinds, [version, "percent", version], "the large line: the version, the percent, the version")
    view.click("[data-testid=update-done]")


if __name__ == "__main__":
    sys.exit(main())
