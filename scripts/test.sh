#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the main build (g++): the program, the page, the simulated peers and every test
#     that runs them (end-to-end through the window, the page's own tests, the program
#     checks); its GoogleTest suites are left to the two builds below, which run them all;
#  2. the application library, the pure libraries and all their tests (everything but
#     the window, the page and the program) under AddressSanitizer +
#     UndefinedBehaviorSanitizer (clang), with the fuzz targets run over their seeds;
#  3. the same under ThreadSanitizer (clang), but for the library suites that run on one
#     thread only (SINGLE_THREADED in their CMakeLists.txt: no races for TSan to find).
# The sanitizer builds compile only what they run (TAMRI_HEADLESS, no benchmarks) and,
# like the main build, honour the test seams that the HTTPS and simulator tests use.
# Compile time is what this command costs: every build compiles its sources in unity
# batches of up to 16 files, keeps line tables only (enough for file:line in sanitizer
# reports and crash traces) and links with lld.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
configure() { # dir, debug-information flag, extra args...
  local dir=$1 debug=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug -DTAMRI_TEST_SEAMS=ON \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 \
    -DCMAKE_C_FLAGS_DEBUG="$debug" -DCMAKE_CXX_FLAGS_DEBUG="$debug" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld "$@" >/dev/null
}
# The sanitizer builds link some forty test programs each: against shared libraries of
# the project's own code, every link is short.
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAMRI_HEADLESS=ON -DTAMRI_BENCH=OFF
       -DTAMRI_SHARED_LIBS=ON)

# The ThreadSanitizer build compiles from the start, at the lowest priority and one file at
# a time, on whatever the builds and tests in front of it leave idle (their last files,
# links and waits); it finishes at full speed once they are done.
configure build-tsan -gline-tables-only "${clang[@]}" -DTAMRI_SANITIZE=thread
nice -n 19 ninja -C build-tsan -j 1 >build-tsan/background.log 2>&1 &
background=$!
trap 'kill -INT "$background" 2>/dev/null || true' EXIT

echo "== main build"
configure build -g1 -DTAMRI_UNIT_TESTS=OFF
cmake --build build -j "$jobs"
# The end-to-end tests spend much of their time waiting on the window and the simulated
# peers: twice as many at once as there are cores keeps the cores busy.
ctest --test-dir build --output-on-failure -j "$((jobs * 2))"

echo "== application and libraries under ASan+UBSan, with fuzz regression runs"
configure build-asan -gline-tables-only "${clang[@]}" -DTAMRI_FUZZ=ON -DTAMRI_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== application and libraries under TSan"
# Whatever the background build left (an interrupted file is compiled again; a failure
# shows here).
kill -INT "$background" 2>/dev/null || true
wait "$background" || true
cmake --build build-tsan -j "$jobs"
# GLib's own threads synchronise in code TSan cannot see: see the file for what it drops.
TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"
