#!/usr/bin/env python3
"""End to end: the real program's window is closed while it waits on a peer that has
stopped answering, and the program still ends promptly with the record of its orderly end.
Each case starts the program afresh in a home of its own, under WebKitWebDriver on a
private Xvfb display:
- a pairing whose headset never answers (the fake bluetoothd's Pair() never returns);
- a search for headsets while the system bus itself hangs (its daemon stopped with
  SIGSTOP after taking the program's connection);
- the default output's query while the sound server hangs (a private PulseAudio server
  stopped with SIGSTOP);
- a headset link whose connect never completes (the simulated headset stopped and its
  socket's backlog full): a call that cannot be interrupted, which the end leaves running
  after its bound, with a warning naming it."""

import os
import platform
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from run_e2e import (expect, log_text, open_window, parse_options, private_env, program_pids,  # noqa: E402
                     run_script, scaled, start_pulse, stop_pulse, wait_until)
from e2e_connection import ADDRESS, DEVICE_ID, DEVICE_NAME, FakeBluetoothd, SimHeadset  # noqa: E402

BONDING = os.path.join(HERE, "..", "discovery", "bluez_bonding.py")
# The number of the connect() system call, as /proc/PID/task/TID/syscall shows it.
CONNECT = {"x86_64": 42, "aarch64": 203}.get(platform.machine())
# How long a prompt end may take: well below the bound after which the program leaves a
# blocking call behind (6 s), so that an end that waited for one shows.
PROMPT = 4
LEFT_BEHIND = "blocking calls left running at quit"


def main():
    opts = parse_options(("--sim", "the simulated-headset program"))

    def body(run):
        def start(name, env_more=None, bluetoothd=None):
            """The program in its window, in a home of its own; returns (env, driver, pid)."""
            home = os.path.join(run.scratch, name)
            env = private_env(home)
            env["TAMRI_LOG"] = "debug"
            if bluetoothd:
                env["DBUS_SYSTEM_BUS_ADDRESS"] = bluetoothd.address
            else:  # no system bus: the program's Bluetooth side fails and says so
                env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-system-bus")
            env.update(env_more or {})
            driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
            pids = program_pids(opts.app, driver.process.pid)
            expect(len(pids), 1, "the program's process")
            return env, driver, pids[0]

        def bench(name, paired=True):
            """A fake bluetoothd (the headset paired and connected, or only the adapter) and
            the simulated headset on the program's RFCOMM socket folder."""
            home = os.path.join(run.scratch, name)
            os.makedirs(home)
            bluetoothd = run.started(FakeBluetoothd(home))
            if paired:
                bluetoothd.add_connected_headset(ADDRESS, DEVICE_NAME)
            else:
                bluetoothd.add_adapter()
            rfcomm = os.path.join(home, "rfcomm")
            os.makedirs(rfcomm)
            sim = run.started(SimHeadset(opts.sim, os.path.join(rfcomm, ADDRESS)))
            return bluetoothd, sim, {"TAMRI_TEST_RFCOMM_DIR": rfcomm}

        def halt(proc):
            """Stops a peer (SIGSTOP) until the run ends."""
            os.kill(proc.pid, signal.SIGSTOP)
            run.on_end(lambda: os.kill(proc.pid, signal.SIGCONT) if proc.poll() is None else None)

            # The signal takes effect when each of its threads next runs: until then a busy
            # machine lets the peer go on (accepting a connection, say).
            def stopped():
                for tid in os.listdir(f"/proc/{proc.pid}/task"):
                    try:
                        with open(f"/proc/{proc.pid}/task/{tid}/stat") as f:
                            if f.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                                return False
                    except (OSError, IndexError):
                        pass
                return True
            wait_until(stopped, "the peer stopped")

        def fire(driver, name, args):
            """Calls a command without waiting for its answer."""
            driver.execute("window.__TAMRI__.invoke(arguments[0], arguments[1]).catch(() => {}); return 1;", name, args)

        def close_window(driver, env, pid, within):
            """Closes the window as its user does; the program must end within `within` s
            (scaled) and log its orderly end. Returns its log."""
            started = time.monotonic()
            try:
                driver.execute("setTimeout(() => window.close(), 0); return 1;")
            except Exception as e:  # the window may go before the driver's answer
                print(f"note: closing the window: {e}")
            wait_until(lambda: not os.path.exists(f"/proc/{pid}/exe"), "the program's end", timeout=60)
            took = time.monotonic() - started
            log = log_text(env["XDG_DATA_HOME"])
            expect("tamri app ended code=0" in log, True, "the record of the orderly end")
            if took > scaled(within):
                raise AssertionError(f"the program took {took:.1f} s to end")
            return log

        def unix_entries(path):
            """The sockets bound or queued at the Unix socket `path` (a connection still in
            its listener's backlog among them)."""
            with open("/proc/net/unix") as f:
                return sum(1 for line in f if line.rstrip().endswith(" " + path))

        def pairing_waits():
            bluetoothd, sim, more = bench("pairing", paired=False)
            env, driver, pid = start("pairing", more, bluetoothd)
            fire(driver, "discover", {})
            bluetoothd.comes_into_range(ADDRESS, DEVICE_NAME)
            device = f"/org/bluez/hci0/dev_{ADDRESS.replace(':', '_')}"
            # Its Pair() answers after an hour: the headset never does.
            subprocess.run(["/usr/bin/python3", BONDING, bluetoothd.address, device, str(3600 * 1000)], check=True,
                           timeout=scaled(30))
            wait_until(lambda: "discovery finished" in log_text(env["XDG_DATA_HOME"]), "the search's end", 60)
            fire(driver, "pair", {"device_id": DEVICE_ID})
            wait_until(lambda: 'string "Pair"' in bluetoothd.send("org.bluez", device,
                                                                  "org.freedesktop.DBus.Mock.GetCalls"),
                       "the pairing under way")
            log = close_window(driver, env, pid, PROMPT)
            expect(LEFT_BEHIND in log, False, "a call left behind")

        run.results.check("closing the window while a pairing waits for its headset ends the program at once",
                          pairing_waits)

        def bus_hangs():
            bluetoothd, sim, more = bench("bus")
            env, driver, pid = start("bus", more, bluetoothd)
            bus_path = bluetoothd.address[len("unix:path="):]
            halt(bluetoothd.daemon)
            before = unix_entries(bus_path)
            fire(driver, "discover", {})
            # The program's connection waits in the hung daemon's backlog for its handshake.
            wait_until(lambda: unix_entries(bus_path) > before, "the program's connection to the bus")
            log = close_window(driver, env, pid, PROMPT)
            expect(LEFT_BEHIND in log, False, "a call left behind")

        run.results.check("closing the window while the system bus hangs ends the program at once", bus_hangs)

        def sound_server_hangs():
            home = os.path.join(run.scratch, "sound")
            os.makedirs(home)
            pulse, server = start_pulse(home)
            run.on_end(stop_pulse, pulse)
            env, driver, pid = start("sound", {"PULSE_SERVER": server})
            pulse_path = server[len("unix:"):]
            halt(pulse)
            before = unix_entries(pulse_path)
            fire(driver, "default_output", {})
            wait_until(lambda: unix_entries(pulse_path) > before, "the program's connection to the sound server")
            log = close_window(driver, env, pid, PROMPT)
            expect(LEFT_BEHIND in log, False, "a call left behind")

        run.results.check("closing the window while the sound server hangs ends the program at once",
                          sound_server_hangs)

        def connect_never_completes():
            if CONNECT is None:
                print(f"note: no connect() number known for {platform.machine()}: case skipped")
                return
            bluetoothd, sim, more = bench("link")
            env, driver, pid = start("link", more, bluetoothd)
            halt(sim.proc)
            # The stopped headset's backlog filled: a connect to it now waits for room.
            held = []
            run.on_end(lambda: [s.close() for s in held])
            while True:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(os.path.join(more["TAMRI_TEST_RFCOMM_DIR"], ADDRESS))
                except BlockingIOError:
                    s.close()
                    break
                held.append(s)

            def connecting():
                for tid in os.listdir(f"/proc/{pid}/task"):
                    try:
                        with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                            if f.read().split()[0] == str(CONNECT):
                                return True
                    except (OSError, IndexError):
                        pass
                return False
            fire(driver, "connect", {"device_id": DEVICE_ID, "device_name": DEVICE_NAME})
            wait_until(connecting, "the program's connect to the headset")
            log = close_window(driver, env, pid, 6 + PROMPT)
            left = [line.split(": ", 1)[1] for line in log.splitlines() if LEFT_BEHIND in line]
            expect(left, [f'{LEFT_BEHIND} calls="tamri::transport::open_bluetooth_link"'], "the warning")

        run.results.check("closing the window while a headset's connect never completes leaves that call behind, "
                          "named, and ends the program", connect_never_completes)
    return run_script(body, "tamri-e2e-quit-")


if __name__ == "__main__":
    sys.exit(main())
