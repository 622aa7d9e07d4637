#!/usr/bin/env python3
"""The notices screen's list of Debian libraries covers every shared library the program
links directly (the C runtime aside): a new library in the build without its licence on
the list fails here."""

import argparse
import re
import subprocess
import sys

# The C runtime of the system, not part of what the program brings along.
BASE = {"libc6", "libgcc-s1"}
# The project's own libraries, which a build with shared libraries links.
OWN_LIBRARIES = "libtamri_"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--list", required=True)
    opts = parser.parse_args()

    with open(opts.list, encoding="utf-8") as f:
        listed = {line.split("#")[0].split()[0] for line in f if line.split("#")[0].strip()}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        subprocess.run(["readelf", "-d", opts.app], capture_output=True, text=True, check=True).stdout)
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", subprocess.run(["ldd", opts.app], capture_output=True, text=True,
                                                                        check=True).stdout, re.M))
    # With merged /usr the same file is known to dpkg under /lib or /usr/lib; one dpkg
    # query for all of them (each query reads dpkg's whole file list).
    candidates = {soname: [path, path.replace("/lib/", "/usr/lib/", 1), path.replace("/usr/lib/", "/lib/", 1)]
                  for soname, path in resolved.items() if soname in needed and not soname.startswith(OWN_LIBRARIES)}
    queried = sorted({c for paths in candidates.values() for c in paths})
    owners = {}
    if queried:
        answer = subprocess.run(["dpkg", "-S", *queried], capture_output=True, text=True).stdout
        for line in answer.splitlines():
            package, _, path = line.partition(": ")
            owners.setdefault(path.strip(), package.split(":")[0].strip())
    missing = []
    for soname in needed:
        if soname.startswith(OWN_LIBRARIES):
            continue
        path = resolved.get(soname)
        if not path:
            missing.append(f"{soname} (not resolved)")
            continue
        package = next((owners[c] for c in candidates[soname] if c in owners), f"? ({path})")
        if package not in listed and package not in BASE:
            missing.append(f"{soname} from {package}")
    if missing:
        print("linked but not on the licence list:\n  " + "\n  ".join(missing))
        return 1
    print(f"all {len(needed)} linked libraries are on the licence list")
    return 0


if __name__ == "__main__":
    sys.exit(main())
