#!/usr/bin/env bash
# Configures the release build: the one scripts/run.sh builds and starts and the Debian
# package is made from (the default compiler, optimised with debug information and
# hardened, without test seams or benchmarks), in the folder given (build-release when
# none is).
set -euo pipefail
build=${1:-build-release}
cd "$(dirname "$0")/.."
cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRI_BENCH=OFF -DTAMRI_TEST_SEAMS=OFF >/dev/null
