#!/usr/bin/env bash
# Runs every fuzz target (or those named) for longer than the test command's seed pass.
# Its own build folder, configured as the test command's first build is where the fuzz
# targets are concerned (the whole project, TAMRI_FUZZ, AddressSanitizer and
# UndefinedBehaviorSanitizer, clang), so that every target the test command builds and
# runs over its seeds is built here the same way; only the fuzz targets are built.
#   scripts/fuzz.sh [seconds per target, default 60] [target names...]
# New inputs go to build-fuzz/fuzz-corpus/<name>/; crashes to build-fuzz/fuzz-crashes/.
# With TAMRI_FUZZ_BUILD=<folder>, the targets already built there (<folder>/tests/fuzz/)
# are run as they are, nothing is installed, configured or built, and new inputs and
# crashes go there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in tests/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
build=${TAMRI_FUZZ_BUILD:-}
if [[ -z $build ]]; then
  build="build-fuzz"
  # Configuring the whole project needs what the test command needs.
  scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTAMRI_FUZZ=ON -DTAMRI_SANITIZE=address,undefined -DTAMRI_SANITIZE_EXCEPT=vptr \
    >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
fi
mkdir -p "$build/fuzz-crashes"
for name in "${targets[@]}"; do
  mkdir -p "$build/fuzz-corpus/$name"
  # The target's own flags (largest input, time per input), as in the test command's seed
  # pass: the lines that begin with "-", joined into one (the here-string ends it with the
  # line feed that read needs to answer success).
  flags=()
  if [[ -f "tests/fuzz/$name.options" ]]; then
    read -r -a flags <<<"$(grep '^-' "tests/fuzz/$name.options" | tr '\n' ' ')"
  fi
  echo "== $name (${seconds}s)"
  "$build/tests/fuzz/fuzz_$name" "${flags[@]}" -max_total_time="$seconds" -artifact_prefix="$build/fuzz-crashes/" \
    "$build/fuzz-corpus/$name" "tests/fuzz/corpus/$name"
done
