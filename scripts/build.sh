#!/usr/bin/env bash
# Configures and builds into build/ (the program lands at build/tamrinet-gateway).
#   scripts/build.sh [build]   the program only: what running it needs
#   scripts/build.sh test      the program, the tools and every test
#   scripts/build.sh windows   the Windows x86-64 program and its unit tests, cross-compiled into
#                              build-windows/ (build-windows/tamrinet-gateway.exe), after the
#                              libraries it links (scripts/windows/build-deps.sh, cached)
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
cd "$(dirname "$0")/.."
# Two compile jobs at most: the machines are small and shared.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
mode="${1:-build}"
scripts/install-deps.sh "$mode"
if [ "$mode" = windows ]; then
  scripts/windows/build-deps.sh
  deps="$(scripts/windows/build-deps.sh --prefix)"
  # Libraries built anew (another version or other options) live in other folders: a build tree
  # that found the old ones is configured again from scratch, its objects kept.
  if [ -f build-windows/CMakeCache.txt ] &&
    ! grep -qxF "TAMRINET_WINDOWS_DEPS_PREFIX:STRING=$deps" build-windows/CMakeCache.txt; then
    rm -f build-windows/CMakeCache.txt build-windows/build.ninja
  fi
  if [ ! -f build-windows/build.ninja ]; then
    cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
      "-DTAMRINET_WINDOWS_DEPS_PREFIX=$deps" >/dev/null
  fi
  cmake --build build-windows
  exit 0
fi
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if [ "$mode" = test ]; then
  cmake --build build
else
  cmake --build build --target tamrinet-gateway
fi
