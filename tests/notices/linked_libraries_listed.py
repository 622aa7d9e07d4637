#!/usr/bin/env python3
"""The notices screen's list of Debian libraries covers every library that the program
links (the C runtime aside): a new library in the build without its licence on the list
fails here.

What the program links depends on how it is linked. The test builds link as needed
(-Wl,--as-needed): a library that the link names but whose symbols the program does not
call is left out of the program there. The release build (scripts/configure-release.sh),
which users run, keeps every library that its link names, those that GTK's link flags
bring among them (zlib, Pango, HarfBuzz, ATK, cairo). So two readings count:
  - a built program's needed entries, with those of the project's own shared libraries
    that it loads (a build with shared libraries);
  - a build folder's link of the program as the release makes it: the same link command,
    with the libraries of the project's own shared libraries it links, made again for an
    empty program with every library kept; what the linker then writes as needed is what
    a link without --as-needed gives the program, whatever its objects call. A system
    archive on the link counts as compiled in.

  linked_libraries_listed.py --list <list file> [--app <program>] [--links <build folder>]...
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

# The C runtime of the system, not part of what the program brings along.
BASE = {"libc6", "libgcc-s1"}
# The project's own libraries, which a build with shared libraries links.
OWN_LIBRARIES = "libtamri_"
PROGRAM = "tamri-app"
COMPILERS = ("c++", "g++", "gcc", "cc", "clang", "clang++")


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


def without_base(packages):
    return {name: package for name, package in packages.items() if package not in BASE}


def linked_packages(app):
    """{soname: the Debian package it comes from (None when unknown)} of every library the
    program links, the C runtime left out."""
    libraries = linked_libraries(app)
    owners = owning_packages([p for p in libraries.values() if p])
    return without_base({soname: owners.get(path) if path else None for soname, path in libraries.items()})


def link_commands(build):
    """{output: the command's words} of each link among the commands that make the program
    in the build folder."""
    text = subprocess.run(["ninja", "-C", build, "-t", "commands", PROGRAM], capture_output=True, text=True,
                          check=True).stdout
    links = {}
    for line in text.splitlines():
        for part in line.split(" && "):
            words = shlex.split(part)
            if words and os.path.basename(words[0]) in COMPILERS and "-c" not in words and "-o" in words:
                links[words[words.index("-o") + 1]] = words
    return links


def built_here(word, build):
    """Whether a word of a link names a file of the build (an object, a project library):
    ninja names them relative to the build folder."""
    return not word.startswith("-") and (not os.path.isabs(word) or
                                         os.path.realpath(word).startswith(os.path.realpath(build) + os.sep))


def system_library(word):
    return word.startswith("-l") or (os.path.isabs(word) and re.search(r"\.(a|so(\.\d+)*)$", word) is not None)


def release_link(build):
    """The program's link in the build folder, and the system libraries of the project's
    own shared libraries that it links (and they link, in turn)."""
    links = link_commands(build)
    program = next((words for output, words in links.items()
                    if os.path.basename(output) == PROGRAM and "-shared" not in words), None)
    if program is None:
        raise AssertionError(f"no link of {PROGRAM} among the commands of {build}")
    extra, queue, seen = [], [program], set()
    while queue:
        words = queue.pop()
        for word in words[words.index("-o") + 2:]:
            if word in links and word not in seen and "-shared" in links[word]:
                seen.add(word)
                queue.append(links[word])
                extra += [w for w in links[word] if system_library(w) and not built_here(w, build)]
    return program, extra


def link_line_packages(build):
    """{library: its Debian package (None when unknown)} of the libraries that the
    program's link in the build folder names: the needed entries of an empty program
    linked by that command with every library kept, and the system archives named."""
    program, extra = release_link(build)
    named = program[program.index("-o") + 2:] + extra
    archives = sorted({w for w in named if w.endswith(".a") and system_library(w) and not built_here(w, build)})
    with tempfile.TemporaryDirectory(prefix="tamri-link-probe-") as folder:
        source, probe = os.path.join(folder, "probe.cpp"), os.path.join(folder, "probe")
        with open(source, "w") as f:
            f.write("int main() { return 0; }\n")
        command = []
        for i, word in enumerate(program):
            if word == "-o":
                # Where the objects were: after the link's flags (an --as-needed among
                # them), before its libraries.
                command += ["-fPIC", source, "-Wl,--no-as-needed", "-o", probe]
            elif i > 0 and program[i - 1] == "-o" or (i > 0 and built_here(word, build)):
                continue
            else:
                command.append(word)
        done = subprocess.run(command + extra, capture_output=True, text=True, cwd=build)
        if done.returncode != 0:
            raise AssertionError(f"the link of an empty program failed:\n{shlex.join(command + extra)}\n{done.stderr}")
        packages = linked_packages(probe)
    packages.update(without_base(owning_packages(archives)))
    return packages


def listed_packages(list_file):
    with open(list_file, encoding="utf-8") as f:
        return {line.split("#")[0].split()[0] for line in f if line.split("#")[0].strip()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", required=True)
    parser.add_argument("--app", help="a built program")
    parser.add_argument("--links", action="append", default=[], help="a build folder whose link of the program is read")
    opts = parser.parse_args()

    listed = listed_packages(opts.list)
    readings = [(opts.app, linked_packages(os.path.abspath(opts.app)))] if opts.app else []
    readings += [(f"the link in {build}", link_line_packages(os.path.abspath(build))) for build in opts.links]
    failed = False
    for what, linked in readings:
        missing = [f"{library} from {package or '? (not found by dpkg)'}" for library, package in sorted(linked.items())
                   if package not in listed]
        if missing:
            print(f"{what}: linked but not on the licence list:\n  " + "\n  ".join(missing))
            failed = True
        else:
            print(f"{what}: all {len(linked)} linked libraries are on the licence list")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
