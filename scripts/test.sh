#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, process tests, end-to-end tests in network
# namespaces (root) and a bounded fuzzing run. Ends with CTest's summary.
#   scripts/test.sh [ctest arguments]   for example scripts/test.sh -L unit, -R windows_installer
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
cd "$(dirname "$0")/.."
scripts/build.sh test
cd build
exec ctest --output-on-failure -j2 --timeout 900 "$@"
