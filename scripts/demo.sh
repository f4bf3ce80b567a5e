#!/usr/bin/env bash
# Builds the program and starts it on the built-in simulated unit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
ninja -C build
if [ -x build/app/quorvel-update-demo ]; then
    exec build/app/quorvel-update-demo "$@"
fi
exec build/app/quorvel-update "$@"
