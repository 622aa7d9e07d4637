#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, in two builds by clang,
# the compiler that builds the release (scripts/configure-release.sh; configuring with
# any other stops, see cmake/CoroutineForms.cmake):
#  1. everything optimised as the release is (-O2) and under AddressSanitizer +
#     UndefinedBehaviorSanitizer (but the tests' own code, -O0: half the compile time
#     went to optimising the suites' test bodies; the code they test is -O2): the program, its
#     page and the simulated peers with every test that runs them (end-to-end through
#     the window, the page's own tests, the program checks), the program installed (into
#     a prefix in the build folder, and as a Debian package made from this build for the
#     test only: linted, and installed, run and purged where CI=true runs as root on a
#     machine without tamri-app, see tests/e2e/install_e2e.py), the application library,
#     the pure libraries and all their GoogleTest suites, and the fuzz targets run over
#     their seeds;
#  2. the application library, the pure libraries and their suites (not the window)
#     under ThreadSanitizer, but for the library suites that run on one thread only
#     (SINGLE_THREADED in their CMakeLists.txt: no races for TSan to find).
# Both honour the test seams that the HTTPS, simulator and window tests use. Compile time
# is what this command costs: the first build compiles its sources in unity batches of
# up to 16 files; the second, unoptimised, compiles quicker; both keep line tables only
# (enough for file:line in sanitizer reports and crash traces), make the project's
# libraries shared so that its forty-odd test programs link quickly, and link with lld.
# A batch hides a file that uses what only an
# earlier file of its batch includes, so the second build compiles every file on its own,
# as a build of one's own does, and there such a file fails. It also compiles the suites
# it does not run; what only the first build has (the window's library) is never batched.
# scripts/check-includes.sh parses every file on its own in both the test builds' and the
# plain build's configurations: the fuller check, which this command leaves out for time.
# Before all this, scripts/check-directions.py checks that src/'s folders include one
# another only downward, as README.md's table of directions says (a second, no build).
set -euo pipefail
cd "$(dirname "$0")/.."
# The folders of src/ include one another only as README.md's table of directions says.
scripts/check-directions.py
scripts/install-deps.sh

jobs=$(nproc)
# Every test deadline, and every product time-out that a test shrinks, is multiplied by
# TAMRI_TEST_TIME_SCALE (tests/support/time_scale.h, scaled() in tests/e2e/run_e2e.py, and
# CTest's own time limits): a busy machine then slows the tests down instead of failing
# them. Unless it is set by hand, each run below sets it from the load it starts on: 1
# plus the load per core that the machine already has and the run's own tests add, at
# least 2 (at most 20).
time_scale() { # tests run at once
  if [[ -n ${TAMRI_TEST_TIME_SCALE:-} ]]; then
    echo "$TAMRI_TEST_TIME_SCALE"
    return
  fi
  awk -v cores="$jobs" -v own="$1" '{ s = 1 + ($1 + own) / cores; if (s < 2) s = 2; if (s > 20) s = 20;
                                      printf "%.1f\n", s }' /proc/loadavg
}
configure() { # dir, optimisation and debug-information flags, extra args...
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug -DTAMRI_TEST_SEAMS=ON \
    -DCMAKE_C_FLAGS_DEBUG="$flags" -DCMAKE_CXX_FLAGS_DEBUG="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -Wl,--as-needed" -DCMAKE_SHARED_LINKER_FLAGS="-fuse-ld=lld -Wl,--as-needed" \
    "$@" >/dev/null
}
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAMRI_SHARED_LIBS=ON)

# The ThreadSanitizer build compiles from the start, at the lowest priority and one file at
# a time, on whatever the build and tests in front of it leave idle (their last files,
# links and waits); it finishes at full speed once they are done.
configure build-tsan -gline-tables-only "${clang[@]}" -DTAMRI_HEADLESS=ON -DTAMRI_SANITIZE=thread \
  -DCMAKE_UNITY_BUILD=OFF
nice -n 19 ninja -C build-tsan -j 1 >build-tsan/background.log 2>&1 &
background=$!
trap 'kill -INT "$background" 2>/dev/null || true' EXIT

echo "== everything under ASan+UBSan: the window end to end, the suites, the fuzz seeds"
# UBSan's dynamic-type check is left out: WebKit's JavaScript engine, built without type
# information, releases std::shared_ptr through the program's own copy of the standard
# library's release code, whose check then takes the engine's objects for corrupt ones.
configure build-asan "-O2 -gline-tables-only" "${clang[@]}" -DTAMRI_FUZZ=ON -DTAMRI_SANITIZE=address,undefined \
  -DTAMRI_SANITIZE_EXCEPT=vptr -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DTAMRI_TEST_CODE_FLAGS=-O0
cmake --build build-asan -j "$jobs"
scale=$(time_scale "$jobs")
echo "time scale $scale (load $(cut -d' ' -f1-3 /proc/loadavg))"
TAMRI_TEST_TIME_SCALE=$scale ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE e2e
# Through the window: GTK, fontconfig and WebKit keep allocations for the life of the
# process, so leak checking (which the suites above do) is off here. The tests spend much
# of their time waiting on the window and the simulated peers: twice as many at once as
# there are cores keeps the cores busy.
scale=$(time_scale "$((jobs * 2))")
echo "time scale $scale (load $(cut -d' ' -f1-3 /proc/loadavg))"
ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" TAMRI_TEST_TIME_SCALE=$scale \
  ctest --test-dir build-asan --output-on-failure -j "$((jobs * 2))" -L e2e

echo "== application and libraries under TSan"
# Whatever the background build left (an interrupted file is compiled again; a failure
# shows here).
kill -INT "$background" 2>/dev/null || true
wait "$background" || true
cmake --build build-tsan -j "$jobs"
# GLib's own threads synchronise in code TSan cannot see: see the file for what it drops.
scale=$(time_scale "$jobs")
echo "time scale $scale (load $(cut -d' ' -f1-3 /proc/loadavg))"
TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}" TAMRI_TEST_TIME_SCALE=$scale \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"
