#!/usr/bin/env bash
# Runs every fuzz target (or those named) for longer than the test command's seed pass.
# Its own build folder: the test command's ASan build has other settings.
#   scripts/fuzz.sh [seconds per target, default 60] [target names...]
# New inputs go to build-fuzz/fuzz-corpus/<name>/; crashes to build-fuzz/fuzz-crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
cmake -S . -B build-fuzz -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTAMRI_LIBS_ONLY=ON -DTAMRI_FUZZ=ON -DTAMRI_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz -j "$(nproc)"
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in tests/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
mkdir -p build-fuzz/fuzz-crashes
for name in "${targets[@]}"; do
  mkdir -p "build-fuzz/fuzz-corpus/$name"
  # The target's own flags (largest input, time per input), as in the test command's seed pass.
  flags=()
  if [[ -f "tests/fuzz/$name.options" ]]; then
    read -r -a flags < <(grep '^-' "tests/fuzz/$name.options" | tr '\n' ' ')
  fi
  echo "== $name (${seconds}s)"
  "build-fuzz/tests/fuzz/fuzz_$name" "${flags[@]}" -max_total_time="$seconds" -artifact_prefix=build-fuzz/fuzz-crashes/ \
    "build-fuzz/fuzz-corpus/$name" "tests/fuzz/corpus/$name"
done
