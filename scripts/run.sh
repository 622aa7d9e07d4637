#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/configure-release.sh build-release
cmake --build build-release -j "$(nproc)" --target tamri-app
exec build-release/src/tamri-app "$@"
