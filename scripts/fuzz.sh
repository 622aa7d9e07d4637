#!/usr/bin/env bash
# Runs every fuzz target (or those named) for longer than the test command's seed pass.
#   scripts/fuzz.sh [seconds per target, default 60] [target names...]
# New inputs go to build-asan/fuzz-corpus/<name>/; crashes to build-asan/fuzz-crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake -S . -B build-asan -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTAMRI_LIBS_ONLY=ON -DTAMRI_FUZZ=ON -DTAMRI_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$(nproc)"
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in tests/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
mkdir -p build-asan/fuzz-crashes
for name in "${targets[@]}"; do
  mkdir -p "build-asan/fuzz-corpus/$name"
  echo "== $name (${seconds}s)"
  "build-asan/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -artifact_prefix=build-asan/fuzz-crashes/ \
    "build-asan/fuzz-corpus/$name" "tests/fuzz/corpus/$name"
done
