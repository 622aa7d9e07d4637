#!/usr/bin/env bash
# Configures the release build: the one scripts/run.sh builds and starts and the Debian
# package is made from (clang, the compiler whose builds the test command runs, optimised
# with debug information and hardened, without test seams or benchmarks), in the folder
# given (build-release when none is). A folder that an earlier version configured with
# g++ is configured afresh (its cache goes; what it built is rebuilt).
set -euo pipefail
build=${1:-build-release}
cd "$(dirname "$0")/.."
fresh=()
if [[ -f $build/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRI_BENCH=OFF -DTAMRI_TEST_SEAMS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
