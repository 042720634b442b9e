#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, process tests, end-to-end tests in network
# namespaces (root) and a bounded fuzzing run. Ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh test
cd build
exec ctest --output-on-failure -j2 --timeout 900 "$@"
