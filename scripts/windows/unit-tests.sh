#!/usr/bin/env bash
# Builds the Windows program and its unit tests (scripts/build.sh windows: the libraries it
# links come from a cache and are built only the first time) and runs the unit tests and the
# program's process tests under wine with CTest in build-windows. Exits with CTest's status, or
# with 77 (skipped) after saying why when wine cannot run programs on this machine.
#   scripts/windows/unit-tests.sh [ctest arguments]
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
cd "$(dirname "$0")/../.."
skip=77

if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  scripts/install-deps.sh windows >/dev/null 2>&1 || true
fi
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "windows unit tests skipped: wine is not installed (scripts/install-deps.sh windows)"
  exit $skip
fi
if ! wine --version >/dev/null 2>&1; then
  echo "windows unit tests skipped: wine does not start: $(wine --version 2>&1 | head -n 1)"
  exit $skip
fi

# The build's output goes to a file and is shown only when it fails, so that a failing test is
# what a reader of the run sees first.
start=$SECONDS
mkdir -p build-windows
buildLog=build-windows/build.log
if ! scripts/build.sh windows >"$buildLog" 2>&1; then
  tail -n 60 "$buildLog"
  echo "windows build failed; the whole output is in $buildLog"
  exit 1
fi
echo "windows build: $((SECONDS - start)) s (output in $buildLog)"

prefix="$PWD/build-windows/wine"
if ! scripts/windows/wine.sh "$prefix" --init; then
  echo "windows unit tests skipped: wine could not make its prefix in $prefix"
  exit $skip
fi

# One persistent wine server for the whole run: without it every test program waits about a
# second for a server of its own to start. A server of this build tree's prefix left from before
# goes first (waiting for it would never end if it is persistent). It is stopped on every way out.
export WINEPREFIX="$prefix" WINEDEBUG=-all
stopServer() { wineserver -k 2>/dev/null || true; }
trap stopServer EXIT
stopServer
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1

# The first program also starts wine's own background processes, which keep the descriptors
# they inherit for as long as the server lives: it writes to a file, not to a pipe that CTest
# would then wait on. A program that cannot run here (no 64-bit support, a kernel that refuses
# wine) is a reason to skip, told as wine tells it; a test program that fails is not.
probe="$(mktemp)"
scripts/windows/wine.sh "$prefix" build-windows/tamrinet-gateway.exe -h </dev/null >"$probe" 2>&1 ||
  true
if ! grep -q -- "-listen" "$probe"; then
  echo "windows unit tests skipped: wine cannot run build-windows/tamrinet-gateway.exe:"
  head -c 2000 "$probe"
  rm -f "$probe"
  exit $skip
fi
rm -f "$probe"

# The process tests compare the usage text with the Linux build's, when there is one.
[ -x build/tamrinet-gateway ] && export TAMRINET_LINUX_PROGRAM="$PWD/build/tamrinet-gateway"
# A test program under wine now and then fails to start or hangs on its way out after its tests
# passed (seen: a process that printed PASSED and never exited). Each test that fails is run once
# more; one that fails twice fails the run. The same tests run natively, and under the
# sanitizers, in the Linux build, where no second run is given.
start=$SECONDS
status=0
testLog=build-windows/unit-tests.log
ctest --test-dir build-windows --output-on-failure -j2 --timeout 120 --repeat until-pass:2 "$@" \
  >"$testLog" 2>&1 || status=$?
# What failed, even once, comes first with its output, then the summary and the names.
failed="$(awk '/Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout)/ {
  sub(/^.*Test +#[0-9]+: /, ""); name = $1; sub(/^.*\*\*\*/, ""); print name " (" $1 ")" }' \
  "$testLog" | sort -u)"
if [ -n "$failed" ]; then
  grep -E -A 40 'Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout)' "$testLog" | head -n 300 || true
fi
grep -E '^(Total Test time|[0-9]+% tests passed)' "$testLog" || tail -n 20 "$testLog"
if [ -n "$failed" ]; then
  echo "windows tests that failed under wine at least once (all output in $testLog):"
  echo "$failed" | sed 's/^/  /'
fi
echo "windows unit tests under wine: $((SECONDS - start)) s"
exit $status
