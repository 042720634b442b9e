#!/usr/bin/env bash
# Configures and builds into build/ (the program lands at build/tamrinet-gateway).
#   scripts/build.sh [build]   the program only: what running it needs
#   scripts/build.sh test      the program, the tools and every test
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-build}"
scripts/install-deps.sh "$mode"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if [ "$mode" = test ]; then
  cmake --build build
else
  cmake --build build --target tamrinet-gateway
fi
