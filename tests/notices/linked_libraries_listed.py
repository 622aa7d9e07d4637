#!/usr/bin/env python3
"""The notices screen's list of Debian libraries covers every shared library the program
links directly (the C runtime aside): a new library in the build without its licence on
the list fails here. In a build with shared libraries the program links the project's own
libraries, and they link the rest: their needed entries count as the program's."""

import argparse
import os
import re
import subprocess
import sys

# The C runtime of the system, not part of what the program brings along.
BASE = {"libc6", "libgcc-s1"}
# The project's own libraries, which a build with shared libraries links.
OWN_LIBRARIES = "libtamri_"


def needed(path):
    """The sonames of a file's NEEDED entries, in order."""
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def linked_libraries(app):
    """Each library the program links directly, or through the project's own libraries:
    {soname: its path as the loader finds it, or None}."""
    listing = subprocess.run(["ldd", app], capture_output=True, text=True, check=True).stdout
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", listing, re.M))
    # The loader is listed by its path alone.
    resolved.update((os.path.basename(path), path) for path in re.findall(r"^\s*(/\S+) \(0x", listing, re.M))
    found, own, seen = {}, [app], set()
    while own:
        path = own.pop()
        if path in seen:
            continue
        seen.add(path)
        for soname in needed(path):
            if soname.startswith(OWN_LIBRARIES):
                if soname in resolved:
                    own.append(resolved[soname])
            else:
                found.setdefault(soname, resolved.get(soname))
    return found


def owning_packages(paths):
    """{path: the Debian package that installed it} for the paths dpkg knows. With merged
    /usr the same file is known to dpkg under /lib or /usr/lib; one dpkg query for all of
    them (each query reads dpkg's whole file list)."""
    candidates = {}
    for path in paths:
        forms = [path, os.path.realpath(path)]
        candidates[path] = forms + [f.replace("/lib/", "/usr/lib/", 1) for f in forms] + \
            [f.replace("/usr/lib/", "/lib/", 1) for f in forms]
    queried = sorted({c for forms in candidates.values() for c in forms})
    owners = {}
    if queried:
        answer = subprocess.run(["dpkg", "-S", *queried], capture_output=True, text=True).stdout
        for line in answer.splitlines():
            package, _, owned = line.partition(": ")
            owners.setdefault(owned.strip(), package.split(":")[0].strip())
    return {path: next((owners[c] for c in forms if c in owners), None) for path, forms in candidates.items()}


def linked_packages(app):
    """{soname: the Debian package it comes from (None when unknown)} of every library the
    program links, the C runtime left out."""
    libraries = linked_libraries(app)
    owners = owning_packages([p for p in libraries.values() if p])
    packages = {soname: owners.get(path) if path else None for soname, path in libraries.items()}
    return {soname: package for soname, package in packages.items() if package not in BASE}


def listed_packages(list_file):
    with open(list_file, encoding="utf-8") as f:
        return {line.split("#")[0].split()[0] for line in f if line.split("#")[0].strip()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--list", required=True)
    opts = parser.parse_args()

    listed = listed_packages(opts.list)
    linked = linked_packages(os.path.abspath(opts.app))
    missing = [f"{soname} from {package or '? (not found by dpkg)'}" for soname, package in sorted(linked.items())
               if package not in listed]
    if missing:
        print("linked but not on the licence list:\n  " + "\n  ".join(missing))
        return 1
    print(f"all {len(linked)} linked libraries are on the licence list")
    return 0


if __name__ == "__main__":
    sys.exit(main())
