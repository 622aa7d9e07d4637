#!/usr/bin/env bash
# Compiles every source file on its own, syntax only: a file that uses what it does not
# include fails here, also where a unity batch of the test command's builds would have
# included it for the file. Two configurations without unity batches: the test builds'
# (clang, test seams on), which compiles every source file but the fuzz targets' (one
# file each, so never in a batch with another), and the README's plain build (default
# compiler and options) for the files that read differently without the test seams. The
# first leaves out the precompiled Asio header too, as the development build does. It
# costs two configures and one parse per file: no code is generated and nothing is
# linked. Sources the build itself generates are left out.
#   scripts/check-includes.sh [build folder (default build-includes)] [jobs (default: cores)]
#                             [regular expression: only the files whose path it finds]
set -euo pipefail
cd "$(dirname "$0")/.."
# First the directions between src/'s folders (README.md's table), which needs no build.
scripts/check-directions.py
dir=${1:-build-includes}
jobs=${2:-$(nproc)}
only=${3:-}
cmake -S . -B "$dir/seams" -G Ninja -Wno-dev -DCMAKE_UNITY_BUILD=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAMRI_TEST_SEAMS=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
cmake -S . -B "$dir/plain" -G Ninja -Wno-dev -DCMAKE_UNITY_BUILD=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
python3 - "$dir" "$jobs" "$only" <<'EOF'
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

folder, jobs, only = os.path.abspath(sys.argv[1]), int(sys.argv[2]), re.compile(sys.argv[3])
SEAMS = "TAMRI_TEST_SEAMS"


def entries(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return [e for e in json.load(f)
                if not os.path.abspath(e["file"]).startswith(build + os.sep) and only.search(e["file"])]


def text(path):
    with open(path, errors="replace") as f:
        return f.read()


# The plain build's files that the test seams change: those that name them, or include
# a header of the project that does.
seam_headers = set()
for top in ("libs", "src", "tests", "bench", "tools"):
    for root, _, files in os.walk(top):
        seam_headers.update(name for name in files if name.endswith(".h") and SEAMS in text(os.path.join(root, name)))


def reads_seams(path):
    source = text(path)
    return SEAMS in source or any(re.search(rf'#include "[^"]*\b{re.escape(h)}"', source) for h in seam_headers)


work = entries(os.path.join(folder, "seams")) + [e for e in entries(os.path.join(folder, "plain"))
                                                 if reads_seams(e["file"])]


def syntax_only(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a != "-MD":
            out.append("-fsyntax-only" if a == "-c" else a)
    done = subprocess.run(out, cwd=entry["directory"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return entry, done.returncode, done.stdout


failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for entry, code, output in pool.map(syntax_only, work):
        if code != 0:
            failed += 1
            print(f"FAILED on its own ({os.path.basename(entry['directory'])}): {os.path.relpath(entry['file'])}\n{output}",
                  flush=True)
print(f"{len(work) - failed} of {len(work)} source file compiles succeed on their own")
sys.exit(1 if failed else 0)
EOF
