#!/usr/bin/env python3
"""End to end: the real program connects, lists and disconnects a headset through its
window. bluetoothd is python3-dbusmock's bluez5 on a private bus (the headset paired and
connected); the headset is the simulated-headset program on the test build's RFCOMM
socket folder. WebKitWebDriver drives the window under Xvfb."""

import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import (PrivateSystemBus, expect, log_text, open_window, parse_options, private_env,  # noqa: E402
                     quit_process, run_script, start_process, wait_until)

ADDRESS = "AA:BB:CC:DD:EE:FF"
DEVICE_ID = "aabbccddeeff"
DEVICE_NAME = "Office QMX70.2"
SESSION_KEYS = ["sessionId", "deviceId", "btName", "model", "firmwareGate", "livePolling", "state"]
HEADSET_KEYS = ["id", "name", "paired", "connected", "dongle"]


class FakeBluetoothd(PrivateSystemBus):
    """A private system bus with dbusmock's bluez5 template on it."""

    template = "bluez5"

    def ready(self):
        return self.has_bluez()

    def send(self, dest, path, method, *args):
        out = subprocess.run(["dbus-send", f"--bus={self.address}", "--print-reply", f"--dest={dest}", path, method,
                              *args], capture_output=True, text=True, timeout=20)
        if out.returncode != 0:
            raise RuntimeError(f"{method}: {out.stderr.strip()}")
        return out.stdout

    def has_bluez(self):
        try:
            reply = self.send("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.bluez")
        except RuntimeError:
            return False
        return "boolean true" in reply

    def add_adapter(self):
        self.send("org.bluez", "/", "org.bluez.Mock.AddAdapter", "string:hci0", "string:test-host")

    def searching(self):
        """Whether the adapter searches (its Discovering property)."""
        return "boolean true" in self.send("org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Properties.Get",
                                           "string:org.bluez.Adapter1", "string:Discovering")

    def comes_into_range(self, address, name):
        """The device `address` named `name` heard on the air once the adapter searches: only
        what is seen while it searches counts."""
        wait_until(self.searching, "the adapter searching", 30)
        self.send("org.bluez", "/", "org.bluez.Mock.AddDevice", "string:hci0", f"string:{address}", f"string:{name}")

    def add_connected_headset(self, address, name, *more):
        """The adapter, and the headset `address` named `name` (and each further address and
        name pair in `more`) paired and connected."""
        self.add_adapter()
        for address, name in ((address, name),) + more:
            self.connect_headset(address, name)

    def connect_headset(self, address, name):
        """The headset `address` named `name` paired and connected, on the adapter added before."""
        self.send("org.bluez", "/", "org.bluez.Mock.AddDevice", "string:hci0", f"string:{address}", f"string:{name}")
        self.send("org.bluez", "/", "org.bluez.Mock.PairDevice", "string:hci0", f"string:{address}", "int32:2360324")
        self.send("org.bluez", "/", "org.bluez.Mock.ConnectDevice", "string:hci0", f"string:{address}")


class SimHeadset:
    """The simulated-headset program and its control lines."""

    def __init__(self, program, socket_path, profile_path=None):
        args = [program, "--socket", socket_path] + (["--profile", profile_path] if profile_path else [])
        # Its own output (a sanitizer's reports among it) beside the socket's folder.
        log = os.path.join(os.path.dirname(os.path.dirname(socket_path)), "sim-headset.log")
        self.proc = start_process(args, log=log, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the simulated headset did not start")

    def control(self, line):
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def frames(self):
        return json.loads(self.control({"cmd": "log"}))

    def refusals(self):
        """What the headset did not take from the program (damaged frames, requests or
        update packets that do not fit their layout), and why."""
        return json.loads(self.control({"cmd": "refusals"}))["refusals"]

    def stop(self):
        quit_process(self.proc, lambda: self.control({"cmd": "quit"}))


class Bench:
    """The real program of the test build under WebKitWebDriver on a private Xvfb display,
    with a fake bluetoothd on a private bus (the headset paired and connected) and the
    simulated-headset program on the RFCOMM socket folder, all in the run's folder and ended
    with the run. `env` is the program's environment when the script has made it already."""

    def __init__(self, run, app, sim_program, artifacts, profile=None, paired=True, env=None):
        self.home = run.scratch
        self.env = private_env(self.home) if env is None else env
        self.app = app
        self.artifacts = artifacts
        rfcomm_dir = os.path.join(self.home, "rfcomm")
        os.makedirs(rfcomm_dir)
        self.env["TAMRI_TEST_RFCOMM_DIR"] = rfcomm_dir
        self.bluetoothd = run.started(FakeBluetoothd(self.home))
        if paired:
            self.bluetoothd.add_connected_headset(ADDRESS, DEVICE_NAME)
        else:
            self.bluetoothd.add_adapter()
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bluetoothd.address
        profile_path = None
        if profile is not None:
            profile_path = os.path.join(self.home, "profile.json")
            with open(profile_path, "w") as f:
                json.dump(profile, f)
        self.sim = run.started(SimHeadset(sim_program, os.path.join(rfcomm_dir, ADDRESS), profile_path))
        self.driver = open_window(run, self.env, artifacts, app)

    def log_text(self):
        """Everything the program has written to its log files so far."""
        return log_text(self.env["XDG_DATA_HOME"])


def run_with_bench(run_cases, prefix, profile=None, paired=True):
    """A script's main: parses --app, --sim and --artifacts, starts one bench, runs
    run_cases(bench, results) and answers the exit code."""
    opts = parse_options("--sim")

    def body(run):
        bench = Bench(run, opts.app, opts.sim, opts.artifacts, profile, paired)
        run_cases(bench, run.results)
        run.results.check("the headset took every request the program sent",
                          lambda: expect(bench.sim.refusals(), [], "refusals"))
    return run_script(body, prefix)


def main():
    return run_with_bench(lambda bench, results: run_cases(bench.driver, results, bench.sim), "tamri-e2e-conn-")


def invoke_text(driver, name, args=None):
    """Calls a command; the answer as the page's JSON text, which keeps the keys' order."""
    script = """
        const [name, args, done] = arguments;
        window.__TAMRI__.invoke(name, args).then(
            (v) => done(["ok", JSON.stringify(v === undefined ? null : v)]),
            (e) => done(["err", JSON.stringify(e === undefined ? null : e)]));
    """
    status, text = driver.execute_async(script, name, {} if args is None else args)
    return status, json.loads(text)


def run_cases(driver, results, sim):
    ready = driver.wait_for("return document.readyState === 'complete' && !!window.__TAMRI__")
    if not ready:
        raise RuntimeError("the page did not load")
    # Every status and snapshot event the page receives, in order.
    driver.execute("""
        window.__seen = [];
        window.__TAMRI__.listen('session://status', (e) => window.__seen.push(['status', e.payload]));
        window.__TAMRI__.listen('device://snapshot',
                                (e) => window.__seen.push(['snapshot', e.payload, Object.keys(e.payload)]));
        return 1;""")

    def seen(session_id):
        events = driver.execute("return window.__seen") or []
        return [(e[0], e[1]) for e in events if e[1].get("sessionId") == session_id]

    def states(session_id):
        return [p["state"] if p["state"] != "lost" else ("lost", p["reason"], p["expected"])
                for kind, p in seen(session_id) if kind == "status"]

    def wait_states(session_id, last):
        driver.wait_for(f"return window.__seen.some(([k, p]) => k === 'status' && p.sessionId === {session_id}"
                        f" && p.state === {json.dumps(last)})", timeout=10)
        return states(session_id)

    def connect():
        status, info = invoke_text(driver, "connect", {"device_id": DEVICE_ID, "device_name": DEVICE_NAME})
        expect(status, "ok", f"connect answer {info!r}")
        expect(list(info.keys()), SESSION_KEYS, "session record keys")
        return info

    def first_connect():
        info = connect()
        expect(info["sessionId"], 1, "session id")
        expect(info["deviceId"], DEVICE_ID, "device id")
        expect(info["model"], "QMX70.2", "model")
        expect(info["state"]["info"]["firmwareVersion"], "3.4.0", "firmware version")
        expect(states(1), ["connecting", "handshaking", "ready"], "status events")
        snapshots = [e for e in driver.execute("return window.__seen") if e[0] == "snapshot" and e[1]["sessionId"] == 1]
        if not snapshots:
            raise AssertionError("no device://snapshot for session 1")
        expect(snapshots[-1][2], SESSION_KEYS, "snapshot keys")
    results.check("connect answers the session record; the page sees connecting, handshaking, ready",
                  first_connect)

    def handshake_log():
        frames = [(f["vendor"], f["command"], f["payload"]) for f in sim.frames()]
        expect(frames[0][:2], (0x000A, 0x0300), "legacy version probe first")
        expect(frames[1][:2], (0x001D, 0x0001), "supported features next")
        registered = [payload[0] for vendor, command, payload in frames if (vendor, command) == (0x001D, 0x0007)]
        expect(registered, [5, 7, 8, 12, 13, 31], "notification registrations in order")
        if (0x001D, 0x0005) not in [(vendor, command) for vendor, command, _ in frames]:
            raise AssertionError(f"no application version read: {frames!r}")
    results.check("the headset received the handshake", handshake_log)

    def listed():
        status, headsets = invoke_text(driver, "connected_headsets")
        expect(status, "ok", f"connected_headsets {headsets!r}")
        expect(len(headsets), 1, "one connected headset")
        expect(list(headsets[0].keys()), HEADSET_KEYS, "record keys")
        expect(headsets[0], {"id": DEVICE_ID, "name": DEVICE_NAME, "paired": True, "connected": True,
                             "dongle": False}, "record")
    results.check("connected_headsets lists the headset with five keys", listed)

    def second_connect():
        info = connect()
        expect(info["sessionId"], 2, "second session id")
        expect(wait_states(1, "closed"), ["connecting", "handshaking", "ready", "closed"], "session 1 events")
        expect(states(2), ["connecting", "handshaking", "ready"], "session 2 events")
    results.check("a second connect closes session 1 and uses id 2", second_connect)

    def disconnect():
        expect(driver.invoke("disconnect"), ("ok", None), "disconnect")
        expect(wait_states(2, "closed"), ["connecting", "handshaking", "ready", "closed"], "session 2 events")
    results.check("disconnect answers null and the page sees closed", disconnect)

    def handshake_failed():
        # A feature page of even length cannot be read.
        expect(sim.control({"cmd": "override", "word": 0x0001, "reply_payload": [5, 1]}), "ok", "override")
        status, error = invoke_text(driver, "connect", {"device_id": DEVICE_ID, "device_name": DEVICE_NAME})
        expect((status, error), ("err", {"code": "handshake_failed", "detail": None}), "connect answer")
        expect(wait_states(3, "lost"), ["connecting", "handshaking", ("lost", "handshake_failed", False)],
               "session 3 events")
    results.check("a headset with an unreadable feature page fails the handshake", handshake_failed)


if __name__ == "__main__":
    sys.exit(main())
