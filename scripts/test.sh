#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the main build (g++) with unit, integration and end-to-end tests;
#  2. the application library, the pure libraries and all their tests (everything but
#     the window, the page and the program) under AddressSanitizer +
#     UndefinedBehaviorSanitizer (clang), with the fuzz targets run over their seeds;
#  3. the same under ThreadSanitizer (clang).
# The sanitizer builds compile only what they run (TAMRI_HEADLESS, no benchmarks) and,
# like the main build, honour the test seams that the HTTPS and simulator tests use.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
configure() { # dir, extra args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

echo "== main build"
configure build -DCMAKE_BUILD_TYPE=Debug -DTAMRI_TEST_SEAMS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== application and libraries under ASan+UBSan, with fuzz regression runs"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DTAMRI_TEST_SEAMS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAMRI_HEADLESS=ON -DTAMRI_BENCH=OFF -DTAMRI_FUZZ=ON -DTAMRI_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== application and libraries under TSan"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DTAMRI_TEST_SEAMS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAMRI_HEADLESS=ON -DTAMRI_BENCH=OFF -DTAMRI_SANITIZE=thread
cmake --build build-tsan -j "$jobs"
# GLib's own threads synchronise in code TSan cannot see: see the file for what it drops.
TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"
