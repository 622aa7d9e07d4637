#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the main build (g++) with unit, integration and end-to-end tests;
#  2. the pure libraries under AddressSanitizer + UndefinedBehaviorSanitizer (clang),
#     with the fuzz targets run over their seed corpora;
#  3. the async runtime under ThreadSanitizer (clang).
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

echo "== libraries under ASan+UBSan, with fuzz regression runs"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAMRI_LIBS_ONLY=ON -DTAMRI_FUZZ=ON -DTAMRI_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== runtime under TSan"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAMRI_LIBS_ONLY=ON -DTAMRI_SANITIZE=thread
if [[ -d tests/libs/runtime ]]; then
cmake --build build-tsan -j "$jobs" --target runtime_tests
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^runtime_tests$'
fi
