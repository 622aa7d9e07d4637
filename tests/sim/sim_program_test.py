#!/usr/bin/env python3
"""The simulated-headset program as another language sees it: it answers GAIA frames on
its socket, logs them, and obeys its control lines (override, notify, drop, a new
connection replacing the old one), and refuses a request that does not fit its command."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import end_process, start_process  # noqa: E402


def frame(word, payload=b""):
    return bytes([0xFF, 0x01, 0x00, len(payload), 0x00, 0x1D, word >> 8, word & 0xFF]) + payload


def read_frame(sock):
    head = b""
    while len(head) < 4:
        chunk = sock.recv(4 - len(head))
        if not chunk:
            return None
        head += chunk
    rest = b""
    need = 4 + head[3]
    while len(rest) < need:
        chunk = sock.recv(need - len(rest))
        if not chunk:
            return None
        rest += chunk
    return (rest[2] << 8 | rest[3], rest[4:])


def main():
    program = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="tamri-sim-")
    path = os.path.join(folder, "AA:BB:CC:DD:EE:FF")
    profile = os.path.join(folder, "profile.json")
    with open(profile, "w") as f:
        json.dump({"app_version": "3.9.1"}, f)
    # Ended with the test however it ends.
    proc = start_process([program, "--socket", path, "--profile", profile], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)

    def control(line):
        proc.stdin.write(json.dumps(line) + "\n")
        proc.stdin.flush()
        return proc.stdout.readline().strip()

    try:
        assert proc.stdout.readline().strip() == "ready"
        first = socket.socket(socket.AF_UNIX)
        first.settimeout(5)
        first.connect(path)
        first.sendall(frame(0x0005))  # the application version
        word, payload = read_frame(first)
        assert word == 0x0105, hex(word)
        assert b"3.9.1" in payload, payload

        assert control({"cmd": "override", "word": 0x0005, "error_status": 3}) == "ok"
        first.sendall(frame(0x0005))
        word, payload = read_frame(first)
        assert (word, payload) == (0x0185, b"\x03"), (hex(word), payload)

        assert control({"cmd": "notify", "word": 0x4081, "payload": [1, 2]}) == "ok"
        assert read_frame(first) == (0x4081, b"\x01\x02")

        log = json.loads(control({"cmd": "log"}))
        assert [entry["command"] for entry in log] == [5, 5], log

        # A request that does not fit its command is answered "invalid parameter" (5) and
        # its broken rule reported.
        assert json.loads(control({"cmd": "refusals"})) == {"refusals": []}
        first.sendall(frame(0x3E01, b"\xfa"))  # the prompt volume without its preview byte
        assert read_frame(first) == (0x3F81, b"\x05")
        refusals = json.loads(control({"cmd": "refusals"}))["refusals"]
        assert len(refusals) == 1 and "0x3e01" in refusals[0], refusals

        # A new connection replaces the old one; a drop ends the current one.
        second = socket.socket(socket.AF_UNIX)
        second.settimeout(5)
        second.connect(path)
        assert read_frame(first) is None
        assert control({"cmd": "drop"}) == "ok"
        assert read_frame(second) is None
        assert control({"cmd": "quit"}) is not None
        proc.wait(10)
        print("PASS simulated headset program")
        return 0
    finally:
        end_process(proc)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
