#!/usr/bin/env python3
"""The release build is hardened: the one scripts/run.sh starts and the Debian package is
made from, configured by scripts/configure-release.sh in a folder of this test's own,
and built by clang, the compiler whose builds run every suite and window test.

Building the whole program a third time would cost the test command more than all its
other packaging checks together, so the test reads what the build would do instead:
every compilation that goes into tamri-app carries the stack protector, stack clash and
control-flow protection, position-independent code, optimisation and _FORTIFY_SOURCE=2,
and every link makes a position-independent program with read-only relocations bound at
start. Then a small program built by that same configuration with those same flags
(tamri-hardening-probe, which makes every call the flags guard) must pass Debian's
hardening-check. Its control-flow check is left to the object file: Debian 12's C start
files carry no control-flow marks, so no program linked with them carries any (the
linker drops the mark that every object of the program's own has).

  release_hardening.py --source <checkout> --build <folder for the release configuration> [--configured]

With --configured the folder holds the release configuration already (the test command
makes it once for every test that reads it); else the script configures it.
"""

import argparse
import os
import platform
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.dont_write_bytecode = True  # the scripts import each other; no cache in the source tree
from run_e2e import scaled  # noqa: E402

COMPILERS = ("c++", "g++", "gcc", "cc", "clang", "clang++")
COMPILE_FLAGS = ("-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection", "-fPIE",
                 "-D_FORTIFY_SOURCE=2")
LINK_FLAGS = ("-pie", "-Wl,-z,relro", "-Wl,-z,now")
# Flags that undo one of the above when they come after it.
UNDOING = {"-fstack-protector-strong": ("-fno-stack-protector", "-fstack-protector"),
           "-fstack-clash-protection": ("-fno-stack-clash-protection",),
           "-fcf-protection": ("-fcf-protection=none",),
           "-fPIE": ("-fno-PIE", "-fno-pie", "-fno-PIC", "-fno-pic"),
           "-D_FORTIFY_SOURCE=2": ("-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=0", "-D_FORTIFY_SOURCE=1",
                                   "-D_FORTIFY_SOURCE"),
           "-pie": ("-no-pie", "-static"),
           "-Wl,-z,relro": ("-Wl,-z,norelro",),
           "-Wl,-z,now": ("-Wl,-z,lazy",)}


def run(*args, timeout=600):
    done = subprocess.run(args, capture_output=True, text=True, timeout=scaled(timeout))
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def compiler_commands(text):
    """(kind, tokens) of every compilation ("compile") and link ("link") among ninja's
    commands; archiving, custom steps and the like are none of them."""
    found = []
    for line in text.splitlines():
        for part in line.split(" && "):
            tokens = shlex.split(part)
            if not tokens or os.path.basename(tokens[0]) not in COMPILERS:
                continue
            found.append(("compile" if "-c" in tokens else "link", tokens))
    return found


def missing_flags(tokens, wanted):
    """The flags of `wanted` that the command lacks, or undoes later on."""
    missing = []
    for flag in wanted:
        if flag not in tokens:
            missing.append(flag)
            continue
        last = len(tokens) - 1 - tokens[::-1].index(flag)
        if any(t in UNDOING[flag] for t in tokens[last + 1:]):
            missing.append(f"{flag} (undone later)")
    return missing


def optimised(tokens):
    levels = [t for t in tokens if t.startswith("-O")]
    return bool(levels) and levels[-1] not in ("-O0", "-Og")


def check_commands(build):
    commands = compiler_commands(run("ninja", "-C", build, "-t", "commands", "tamri-app"))
    compiles = [tokens for kind, tokens in commands if kind == "compile"]
    links = [tokens for kind, tokens in commands if kind == "link"]
    if len(compiles) < 50 or not any(t[t.index("-o") + 1].endswith("src/tamri-app") for t in links):
        raise AssertionError(f"the program's build has {len(compiles)} compilations and links {len(links)} programs: "
                             "not the program's build")
    faults = []
    for kind, tokens in commands:
        if os.path.basename(tokens[0]) not in ("clang", "clang++"):
            faults.append(f"{kind} {tokens[tokens.index('-o') + 1]}: by {tokens[0]}, not clang")
    for tokens in compiles:
        lacks = missing_flags(tokens, COMPILE_FLAGS) + ([] if optimised(tokens) else ["an optimisation level"])
        if lacks:
            faults.append(f"{tokens[tokens.index('-c') + 1]}: {', '.join(lacks)}")
    for tokens in links:
        lacks = missing_flags(tokens, LINK_FLAGS)
        if lacks:
            faults.append(f"linking {tokens[tokens.index('-o') + 1]}: {', '.join(lacks)}")
    if faults:
        raise AssertionError("unhardened steps of the release build:\n  " + "\n  ".join(faults))
    print(f"ok: {len(compiles)} compilations and {len(links)} links of tamri-app are clang's and carry the hardening "
          "flags")


def probes_the_stack(program):
    """Whether the program's code touches each page as it grows its stack (the probe loop
    of stack clash protection: a no-op or/xor at the stack pointer)."""
    code = run("objdump", "-d", "--no-show-raw-insn", program)
    return re.search(r"\bx?orq?\s+\$0x0,(-?0x[0-9a-f]+)?\(%rsp\)", code) is not None


def check_probe(build):
    run("ninja", "-C", build, "tamri-hardening-probe")
    probe = os.path.join(build, "tests", "packaging", "tamri-hardening-probe")
    done = subprocess.run(["hardening-check", "--nocfprotection", "--verbose", probe], capture_output=True, text=True,
                          timeout=scaled(120))
    print(done.stdout, end="")
    if done.returncode != 0:
        raise AssertionError(f"hardening-check refuses the probe:\n{done.stdout}{done.stderr}")
    # hardening-check knows g++'s stack probe (or $0x0 at the stack pointer); clang probes
    # each page with xor $0x0 instead, which it reports as unknown: the probe's code says.
    if "Stack clash protection: yes" not in done.stdout and not probes_the_stack(probe):
        raise AssertionError("the probe has no stack clash protection: it touches no page of its stack allocation")
    if platform.machine() in ("x86_64", "i686"):
        obj = os.path.join(build, "tests", "packaging", "CMakeFiles", "tamri-hardening-probe.dir",
                           "hardening_probe.cpp.o")
        notes = run("readelf", "--notes", obj)
        if "IBT, SHSTK" not in notes:
            raise AssertionError(f"the probe's object carries no control-flow protection marks:\n{notes}")
        print("ok: the probe's object is marked for indirect branch tracking and the shadow stack")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the checkout")
    parser.add_argument("--build", required=True, help="the folder for the release configuration")
    parser.add_argument("--configured", action="store_true", help="the folder is configured already")
    opts = parser.parse_args()
    if not opts.configured:
        run(os.path.join(opts.source, "scripts", "configure-release.sh"), opts.build)
    check_commands(opts.build)
    check_probe(opts.build)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as fault:
        print(f"FAILED: {fault}")
        sys.exit(1)
