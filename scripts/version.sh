#!/usr/bin/env bash
# Prints the version a build of this checkout has: the project's VERSION (CMakeLists.txt), and
# between releases how far past the last release tag and at which commit the checkout stands
# ("1.0.0+12.g3f2a1bc", ".dirty" with uncommitted changes). Changes nothing.
#   scripts/version.sh
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
top="$(cd "$(dirname "$0")/.." && pwd)"
exec cmake -DTAMRINET_SOURCE_DIR="$top" -P "$top/cmake/program_version.cmake"
