#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRI_BENCH=OFF -DTAMRI_TEST_SEAMS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target tamri-app
exec build-release/src/tamri-app "$@"
