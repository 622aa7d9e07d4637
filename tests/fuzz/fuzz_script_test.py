#!/usr/bin/env python3
"""scripts/fuzz.sh runs every fuzz target, in order, each with the flags of its .options
file when it has one, and ends with success. The script runs over the targets this build
made (TAMRI_FUZZ_BUILD): a scratch folder stands in for the build, holding for each target
a stand-in that notes its name and flags and runs the real one for a few inputs, so that
the run is short and its new inputs stay out of the build and the source tree."""

import argparse
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

# Inputs each target runs beyond its seeds: enough to show that it fuzzes, few enough to
# be quick under the sanitizers.
RUNS = 64


def options_flags(source, name):
    """The flags of the target's .options file: its lines that begin with "-", split."""
    path = os.path.join(source, "tests", "fuzz", name + ".options")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [flag for line in f if line.startswith("-") for flag in line.split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    names = sorted(os.path.splitext(os.path.basename(p))[0]
                   for p in glob.glob(os.path.join(args.source, "tests", "fuzz", "*.cpp")))
    failures = []
    with tempfile.TemporaryDirectory(prefix="tamri-fuzz-script-") as scratch:
        stand_ins = os.path.join(scratch, "tests", "fuzz")
        os.makedirs(stand_ins)
        noted = os.path.join(scratch, "ran.txt")
        for name in names:
            real = os.path.join(args.build, "tests", "fuzz", "fuzz_" + name)
            stand_in = os.path.join(stand_ins, "fuzz_" + name)
            with open(stand_in, "w") as f:
                f.write("#!/bin/sh\n"
                        f"printf '%s\\n' \"{name} $*\" >> {shlex.quote(noted)}\n"
                        f"exec {shlex.quote(real)} \"$@\" -runs={RUNS}\n")
            os.chmod(stand_in, 0o755)
        env = dict(os.environ, TAMRI_FUZZ_BUILD=scratch)
        run = subprocess.run(["bash", os.path.join(args.source, "scripts", "fuzz.sh"), "1"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        output = run.stdout
        if run.returncode != 0:
            failures.append(f"the script ended with status {run.returncode}")
        announced = re.findall(r"^== (\S+) \(1s\)$", output, re.M)
        if announced != names:
            failures.append(f"targets announced {announced}, expected {names}")
        ran = []
        if os.path.exists(noted):
            with open(noted) as f:
                ran = [line.split() for line in f.read().splitlines()]
        if [r[0] for r in ran] != names:
            failures.append(f"targets run {[r[0] for r in ran]}, expected {names}")
        for r in ran:
            want = options_flags(args.source, r[0])
            if r[1:1 + len(want)] != want:
                failures.append(f"{r[0]} ran with {r[1:]}, its own flags {want} first")
        finished = len(re.findall(r"^Done \d+ runs in \d+ second", output, re.M))
        if finished != len(names):
            failures.append(f"{finished} targets finished their runs, expected {len(names)}")
    if failures:
        print(output[-20000:])
        for failure in failures:
            print("FAIL " + failure)
        return 1
    print(f"PASS every one of the {len(names)} fuzz targets ran, each with its own flags")
    return 0


if __name__ == "__main__":
    sys.exit(main())
