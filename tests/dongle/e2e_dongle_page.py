#!/usr/bin/env python3
"""End to end: the page with a headset behind the USB dongle, used through the real window.
The dongle is the simulated-dongle program on the test build's HID folder carrying a
simulated headset; its firmware manifest and image lie in a local HTTPS object store,
signed with the build's test key. The user connects the dongle's headset and asks for a
headset update under each of the dongle's route rules (a notice, or the LE advice in its
"required" and "recommended" forms), reads the codec the dongle uses, updates the dongle's
own firmware while the headset is connected through it, and pulls the dongle out from under
the headset (the session tries to reconnect, then ends). The headset's link to the dongle is
also lost and given back: the session reconnects through the dongle; lost again and given
back only after the user left the session, the headset's card comes back on the discovery
step and connects. WebKitWebDriver drives the window under Xvfb."""

import json
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "commands"))
sys.path.insert(0, HERE)
from run_e2e import expect, parse_options, run_script  # noqa: E402
from update_e2e import serve_routes  # noqa: E402
from dongle_update_e2e import firmware_routes  # noqa: E402
from e2e_dongle_headset import DongleHeadsetBench, live_dongle_route, wait_control_target  # noqa: E402
from e2e_features import Page  # noqa: E402
from e2e_headset_views import View  # noqa: E402

# The page's English texts, to compare what it shows.
with open(os.path.join(HERE, "..", "..", "ui", "src", "lib", "i18n", "en.js"), encoding="utf-8") as _f:
    TEXT = {k: json.loads(f'"{v}"') for k, v in re.findall(r'^  "([^"]+)": "((?:[^"\\]|\\.)*)",?$', _f.read(), re.M)}

APTX_HD = 3  # the codec byte of the dongle's STATUS record
JOURNEYS = 6  # rounds of link loss, reconnect, disconnect and connect


def main():
    opts = parse_options(("--sim", "the simulated-dongle program"),
                         ("--signing-key", "the build's dongle firmware signing key"))

    def body(run):
        scratch = run.scratch
        env = {}
        routes, image = firmware_routes(opts.signing_key, os.path.join(scratch, "files"), 7)
        run.started(serve_routes(routes, scratch, env), "shutdown")
        bench = run.started(DongleHeadsetBench(opts, os.path.join(scratch, "classic"), extra_env=env,
                                               headset_profile={"battery": 70}, route=1))
        bench.dongle.control({"cmd": "version", "major": 3, "minor": 7})
        bench.dongle.control({"cmd": "update_profile", "reboot_ms": 1500, "new_major": 3, "new_minor": 8})
        run_cases(bench, run.results, image)
        bench.stop()
        # A dongle that reaches its headset over LE Audio and does not let the host update it.
        bench = run.started(DongleHeadsetBench(opts, os.path.join(scratch, "le"), extra_env=env,
                                               headset_profile={"battery": 70}, route=2, upgrade=False))
        le_cases(bench, run.results)
    return run_script(body, "tamri-e2e-dongle-page-")


class User:
    """The page of the bench's program, as the user moves through it."""

    def __init__(self, bench):
        self.bench = bench
        self.dongle = bench.dongle
        self.view = View(bench)
        self.page = Page(bench.app.driver)
        self.route = None

    def toasts(self):
        return self.view.js("return [...document.querySelectorAll('[data-testid=toast]')].map((t) => t.dataset.key)")

    def connect(self, aim=None):
        """Connects the dongle's headset from its card on the discovery step: the click
        reaches the program as a connect (else the page's state at the click is named),
        and the Lab tab shows the headset connected. With `aim` (what disconnect(aim=True)
        took as the step showed), the user aimed at the card's button as the step came up
        and clicks there once the step's search has begun."""
        view = self.view
        view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'discovery'",
                  "the discovery step")
        self.route = live_dongle_route(self.page, timeout=30)
        button = f'[data-testid=device-card][data-device-id="{self.route}"] [data-testid=device-connect]'
        since = self.page.mark()
        if aim is None:
            view.click(button)
        else:
            # The search clears the last one's failure as it begins.
            view.wait("return !document.querySelector('[data-testid=discovery-error]')", "the step's search begun")
            self.click_at(aim["x"], aim["y"])
        try:
            self.page.wait_event(since, lambda n, p: n == "session://status" and p.get("state") == "connecting",
                                 "the connect at the program", timeout=10)
        except AssertionError:
            raise AssertionError(f"a click on connect{' aimed at ' + repr(aim) if aim else ''} reached no connect; "
                                 f"the page then: {self.connect_state(button, aim)}") from None
        view.wait("return document.querySelector('[role=tabpanel]')?.dataset.tab === 'lab'"
                  " && document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
                  "the Lab tab, connected", timeout=30)

    def click_at(self, x, y):
        """The mouse's click at a point of the window."""
        driver = self.view.driver
        driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                   "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport",
                                                                "x": round(x), "y": round(y)},
                                                               {"type": "pointerDown", "button": 0},
                                                               {"type": "pointerUp", "button": 0}]}]})
        driver.s("DELETE", "/actions")

    def connect_state(self, button, aim=None):
        """What the page shows around a connect button: the step, the button and what lies
        on its centre (and on the aimed point), the connecting overlay, error lines,
        dialogs and notices."""
        return self.view.js("""
            const b = document.querySelector(arguments[0]);
            const r = b?.getBoundingClientRect();
            const at = (x, y) => document.elementFromPoint(x, y)?.outerHTML.slice(0, 200) ?? null;
            const aim = arguments[1];
            return {step: document.querySelector('[data-testid=frame]')?.dataset.step, button: b ? b.outerHTML : null,
                    centre: r ? [r.x + r.width / 2, r.y + r.height / 2] : null,
                    onTop: r ? at(r.x + r.width / 2, r.y + r.height / 2) : null, atAim: aim ? at(aim.x, aim.y) : null,
                    connecting: !!document.querySelector('[data-testid=discovery-connecting]'),
                    errors: [...document.querySelectorAll('[data-testid=discovery-error]')].map((e) => e.textContent),
                    dialogs: [...document.querySelectorAll('[role=dialog]')].map((d) => d.dataset.testid),
                    toasts: [...document.querySelectorAll('[data-testid=toast]')].map((t) => t.dataset.key)};""", button, aim)

    def disconnect(self, aim=False):
        """Back to the discovery step by the back arrow and its confirmation. With `aim`,
        answers where the headset's card had its button as the step showed, and how many
        error lines it showed then."""
        if aim:
            self.view.js("""
                window.__aim = null;
                const look = () => {
                  const b = document.querySelector(`[data-testid=view-discovery] [data-testid=device-card][data-device-id="${arguments[0]}"] [data-testid=device-connect]`);
                  if (!b) return false;
                  const r = b.getBoundingClientRect();
                  window.__aim = {x: r.x + r.width / 2, y: r.y + r.height / 2,
                                  lines: document.querySelectorAll('[data-testid=discovery-error]').length};
                  return true;
                };
                const watch = new MutationObserver(() => look() && watch.disconnect());
                watch.observe(document.body, {childList: true, subtree: true});
                return 1;""", self.route)
        self.view.click("[data-testid=back]")
        self.view.click("[data-testid=disconnect-confirm] .btn.primary")
        self.view.wait("return document.querySelector('[data-testid=frame]')?.dataset.step === 'discovery'",
                       "the discovery step")
        if aim:
            self.view.wait("return !!window.__aim", "the headset's card as the step showed")
            return self.view.js("return window.__aim")
        return None

    def reconnect_with(self, route, upgrade):
        """The dongle's rules for the headset change; the program reads them again once the
        headset's route has closed, and the user connects the headset again."""
        expect(self.dongle.control({"cmd": "target", "route": route, "upgrade": upgrade}), {"ok": True}, "target")
        self.disconnect()
        self.wait_control_target("le" if route == 2 else "classic", upgrade)
        self.connect()

    def wait_control_target(self, route, upgrade):
        """Until the program's record of the dongle's control target has this route and
        upgrade rule."""
        wanted = {"route": route, "upgrade": upgrade}
        wait_control_target(self.page, lambda target: {k: (target or {}).get(k) for k in wanted} == wanted,
                            "the dongle's control target")

    def advice(self, title_key, text_key, buttons):
        """Asks for a headset update; the LE advice opens with these texts and buttons, and
        is cancelled."""
        view = self.view
        view.click("[data-testid=firmware-check]")
        view.wait_for_element("[data-testid=dongle-le]")
        expect(view.text("[data-testid=dongle-le] h2"), TEXT[title_key], "the advice's title")
        expect(view.text("[data-testid=dongle-le] .body"), TEXT[text_key], "the advice's text")
        shown = view.js("return [...document.querySelectorAll('[data-testid=dongle-le] .actions button')]"
                        ".map((b) => b.textContent.trim())")
        expect(shown, [TEXT[k] for k in buttons], "the advice's buttons")
        # Cancelled, nothing was checked or started.
        view.js("[...document.querySelectorAll('[data-testid=dongle-le] .actions button')]"
                f".find((b) => b.textContent.trim() === {TEXT['btn_cancel']!r}).click(); return 1;")
        view.wait("return !document.querySelector('[data-testid=dongle-le]')", "the advice closed")
        expect(view.present("[data-testid=view-updating]"), False, "the updating step")
        expect([k for k in self.toasts() if k.startswith("err.")], [], "error toasts")


def run_cases(bench, results, image):
    """The dongle reaching its headset over Classic."""
    bench.first_run()
    user = User(bench)
    dongle, view = bench.dongle, user.view

    def codec():
        user.connect()
        expect(dongle.control({"cmd": "status_event", "codec": APTX_HD}), {"ok": True}, "status event")
        if not view.driver.wait_for("return document.querySelector('[data-testid=headset-codec]')"
                                    "?.textContent.trim() === 'aptX HD'", 20):
            status, listed = user.page.call("list_dongles")
            raise AssertionError(f"the Lab card's codec: {view.text('[data-testid=headset-codec]')!r}; the dongle's "
                                 f"live codec: {((listed or [{}])[0].get('live') or {}).get('codec')!r}")
        expect(view.text("[data-testid=view-lab] .facts .sub"), TEXT["device.viaDongle"], "the note under it")
    results.check("the Lab card of the dongle's headset names the dongle's codec", codec)

    def link_lost_and_back():
        opened = dongle.control({"cmd": "tunnel"})["open"]
        expect(dongle.control({"cmd": "headset_link", "up": False}), {"ok": True}, "the headset's link down")
        view.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === "
                  + json.dumps(TEXT["device.stageReconnecting"]), "the headset reconnecting", timeout=20)
        expect(dongle.control({"cmd": "headset_link", "up": True}), {"ok": True}, "the headset's link up")
        view.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
                  "the headset connected again", timeout=60)
        if dongle.control({"cmd": "tunnel"})["open"] <= opened:
            raise AssertionError("no new session opened through the dongle")
        # The page idle on the Lab tab a while, then a call: the program still answers.
        time.sleep(2)
        status, snapshot = user.page.call("get_device_snapshot")
        expect(status, "ok", f"a snapshot after the reconnect {snapshot!r}")
        expect(view.present("[data-testid=disconnected]"), False, "a disconnected dialog")
    results.check("the headset's link to the dongle lost and back: the session reconnects through the dongle",
                  link_lost_and_back)

    def link_back_after_leaving():
        # The user leaves while the session is still trying to reach the headset, whose
        # link comes back only later: the headset's card leaves the list meanwhile and
        # comes back with the link, and a click on it connects.
        card = "[data-testid=device-card] [data-testid=device-connect]"
        expect(dongle.control({"cmd": "headset_link", "up": False}), {"ok": True}, "the headset's link down")
        view.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === "
                  + json.dumps(TEXT["device.stageReconnecting"]), "the headset reconnecting", timeout=20)
        user.disconnect()
        view.wait(f"return !document.querySelector({card!r})", "the headset's card gone without its link")
        opened = dongle.control({"cmd": "tunnel"})["open"]
        expect(dongle.control({"cmd": "headset_link", "up": True}), {"ok": True}, "the headset's link up")
        user.connect()
        if dongle.control({"cmd": "tunnel"})["open"] <= opened:
            raise AssertionError("no new session opened through the dongle")
    results.check("the headset's link back after the user left its reconnecting session: its card comes back "
                  "and connects", link_back_after_leaving)

    def journeys():
        # Round after round: a search while the headset's link to the dongle is away fails
        # (the dongle has no headset to list, and this computer no Bluetooth), and its line
        # stays until the step's next search. The headset's link comes back, the user
        # connects; the link is lost and back (the session reconnects through the dongle),
        # the user disconnects and, aiming at the headset's card as the step comes up (with
        # that line still shown where the dongle's route is back before the step's search
        # begins), clicks once the step's search has begun: that click starts a connect.
        search = "[data-testid=discovery-search]"
        card = "[data-testid=view-discovery] [data-testid=device-card]"
        with_line = 0
        for round_ in range(JOURNEYS):
            user.disconnect()
            expect(dongle.control({"cmd": "headset_link", "up": False}), {"ok": True}, "the headset's link down")
            view.wait(f"return !document.querySelector({card!r})", "the headset's card gone without its link")
            view.wait(f"return !document.querySelector({search!r}).disabled", "the step's search over")
            view.click(search)
            view.wait_for_element("[data-testid=discovery-error]")
            expect(dongle.control({"cmd": "headset_link", "up": True}), {"ok": True}, "the headset's link up")
            user.connect()
            expect(dongle.control({"cmd": "headset_link", "up": False}), {"ok": True}, "the headset's link down")
            view.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === "
                      + json.dumps(TEXT["device.stageReconnecting"]), "the headset reconnecting", timeout=20)
            expect(dongle.control({"cmd": "headset_link", "up": True}), {"ok": True}, "the headset's link up")
            view.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
                      f"round {round_}: the headset connected again", timeout=60)
            aim = user.disconnect(aim=True)
            # Whether the line was still there when the card showed depends on whether the
            # dongle's route came back before the step's own search began: either way, the
            # click where the card's button showed must start a connect.
            with_line += aim["lines"] > 0
            user.connect(aim)
        print(f"  {with_line} of {JOURNEYS} rounds showed the headset's card with the last search's line above "
              "it as the step came up")
    results.check("connect clicks right after a disconnect that followed a link-loss reconnect each start a connect, "
                  "also where the user aimed as the step came up with the last search's failure shown", journeys)

    def refused_with_notice():
        user.reconnect_with(1, False)
        view.click("[data-testid=firmware-check]")
        view.wait("return [...document.querySelectorAll('[data-testid=toast]')]"
                  ".some((t) => t.dataset.key === 'device.updateNotOverRoute')", "the route notice")
        expect(view.present("[data-testid=dongle-le]"), False, "an LE dialog")
        expect(view.present("[data-testid=view-updating]"), False, "the updating step")
    results.check("a dongle that forbids headset updates over Classic: the notice, no update", refused_with_notice)

    def dongle_update_with_headset():
        before = dongle.control({"cmd": "tunnel"})
        expect(view.text("[data-testid=headset-state]"), "Connected", "the headset connected through the dongle")
        view.click("[data-tab=dongle]")
        view.click("[data-testid=dongle-firmware]")
        view.wait_for_element("[data-testid=dongle-update-start]", timeout=30)
        # What the check found is said as it shows (a live region): the focus waits on the title.
        expect([view.text("[data-testid=dongle-update-firmware]"), view.said("[data-testid=dongle-update-status]")],
               [f"{TEXT['dongle.name']} · 3.7", ["status", TEXT["dongle.updateAvailable"].replace("{v}", "3.8")]],
               "the dongle's version and the one offered")
        view.click("[data-testid=dongle-update-start]")
        # The update's end, whichever it is: a refused start or a failed run ends the wait
        # at once and names what the page shows (it stays on the update's card meanwhile).
        view.wait("return ['done', 'error', 'failed'].includes("
                  "document.querySelector('[data-testid=dongle-update]')?.dataset.stage)",
                  "the dongle update ended", timeout=120)
        status = view.text("[data-testid=dongle-update-status]")
        expect(view.js("return document.querySelector('[data-testid=dongle-update]').dataset.stage"), "done",
               f"the dongle update's end (the page says {status!r})")
        expect(status, TEXT["dongle.updateDone"].replace("{v}", "3.8"), "the outcome")
        # The firmware line names what the dongle reports: 3.8 once it is attached again.
        view.wait(f"return document.querySelector('[data-testid=dongle-update-firmware]')?.textContent.trim()"
                  f" === {TEXT['dongle.name'] + ' · 3.8'!r}", "the new firmware on the update view", timeout=30)
        after = dongle.control({"cmd": "tunnel"})
        if after["close"] <= before["close"]:
            raise AssertionError(f"the headset's tunnel was not closed: {before!r} -> {after!r}")
        record = dongle.control({"cmd": "update_record"})
        expect(record["committed"], True, "the dongle committed")
        expect(bytes.fromhex(record["image"]) == image, True, "the dongle holds the image unchanged")
        expect(view.present("[data-testid=disconnected]"), False, "a disconnected dialog")
        expect([k for k in user.toasts() if k.startswith("err.")], [], "error toasts")
    results.check("a dongle update started with the headset connected through it disconnects the headset "
                  "first and completes", dongle_update_with_headset)

    def new_version_everywhere():
        # Back on the tab, once the dongle has been attached again, its new version shows
        # wherever its version does.
        view.click("[data-testid=dongle-update] .btn.primary")
        wanted = ["3.8", TEXT["lab_firmware_version_fmt"].replace("{1}", "3.8")]
        view.driver.wait_for("return document.querySelector('[data-testid=dongle-fw]')?.textContent.trim() === '3.8'", 30)
        expect([view.text("[data-testid=dongle-fw]"), view.text("[data-testid=dongle-fw-line]")], wanted,
               "the tab's card and firmware row")
        view.click("[data-testid=dongle-about]")
        expect(view.text("[data-testid=dongle-facts] [data-fact='device.fw']"), "3.8", "the dongle's facts")
        view.click("[data-testid=dongle-facts] .btn.primary")
        view.click("[data-testid=dongle-firmware]")
        view.wait("return document.querySelector('[data-testid=dongle-update]')?.dataset.stage === 'checked'",
                  "the check after the update", timeout=30)
        expect([view.text("[data-testid=dongle-update-firmware]"), view.said("[data-testid=dongle-update-status]")],
               [f"{TEXT['dongle.name']} · 3.8", ["status", TEXT["dongle.upToDate"].replace("{v}", "3.8")]],
               "the update view, its check's result said as it shows")
    results.check("after the dongle's update its new version is the one shown on the tab, its facts and its update "
                  "view, whose check's result is a live region", new_version_everywhere)

    def unplugged():
        view.click("[data-testid=dongle-update] .btn.primary")
        view.wait_for_element("[data-testid=dongle-open-headset]", timeout=60)
        view.click("[data-testid=dongle-open-headset]")
        view.wait("return document.querySelector('[role=tabpanel]')?.dataset.tab === 'lab'"
                  " && document.querySelector('[data-testid=headset-state]')?.textContent.trim() === 'Connected'",
                  "the headset open again", timeout=60)
        started = time.monotonic()
        expect(dongle.control({"cmd": "unplug"}), {"ok": True}, "unplug")
        # The program tries to reach the headset again (the dongle's reconnect budget),
        # and the Lab tab says so meanwhile.
        view.wait("return document.querySelector('[data-testid=headset-state]')?.textContent.trim() === "
                  + json.dumps(TEXT["device.stageReconnecting"]), "the headset reconnecting", timeout=20)
        expect(view.present("[data-testid=disconnected]"), False, "the disconnected dialog while it reconnects")
        # The user asks to disconnect meanwhile, and the question is open when the loss comes.
        view.click("[data-testid=back]")
        view.wait_for_element("[data-testid=disconnect-confirm]", timeout=10)
        # Then the session ends as lost, with the disconnected dialog on the discovery step,
        # and the question about a headset that is gone is withdrawn.
        view.wait_for_element("[data-testid=disconnected]", timeout=60)
        took = time.monotonic() - started
        expect(view.text("[data-testid=disconnected] .body"), TEXT["dialog_disconnected_message"],
               f"the dialog's text after {took:.1f} s")
        expect(view.step(), "discovery", "the step")
        expect(view.present("[data-testid=disconnect-confirm]"), False, "the disconnect question")
    results.check("the dongle pulled out from under the headset: the session reconnects, then ends with the "
                  "disconnected dialog alone", unplugged)


def le_cases(bench, results):
    """The dongle reaching its headset over LE Audio, first not letting the host update it."""
    bench.first_run()
    user = User(bench)

    def required():
        user.connect()
        user.wait_control_target("le", False)
        user.advice("dongle.leDialog.updateTitle", "dongle.leDialog.updateText", ["btn_cancel", "dongle.leDialog.switch"])
    results.check('a dongle that forbids headset updates over LE Audio: the "required" advice', required)

    def recommended():
        user.reconnect_with(2, True)
        user.advice("dongle.leDialog.updateRecTitle", "dongle.leDialog.updateRecText",
                    ["dongle.leDialog.switch", "dongle.leDialog.updateOverLe", "btn_cancel"])
    results.check('a dongle that allows them over LE Audio: the "recommended" advice', recommended)


if __name__ == "__main__":
    sys.exit(main())
