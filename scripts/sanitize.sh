#!/usr/bin/env bash
# Builds the program, its tools and tests with a sanitizer into a build tree of its own and runs
# the tests that exercise it there; any report stops the process that made it and fails the run.
#
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer (build-address/):
#                                 every unit test, then the end-to-end tests of the WebSocket
#                                 tunnel (raw clients and a kernel guest), of TCP under loss and
#                                 of port forwards and of live capture
#   TAMRINET_SANITIZE_E2E=all     with address also HTTP/1, HTTP/2, sessions, native messaging
#                                 and the secret-leak tests against the sanitized gateway
#   scripts/sanitize.sh thread    ThreadSanitizer (build-thread/): the unit tests of the threaded
#                                 parts (frame queue and native device reader, blocking pool,
#                                 session store, frame channel, native messaging threads, TAP
#                                 bridge, relay, capture channel), then the gateway on several
#                                 I/O threads in the tunnel, native messaging, kernel-guest (the
#                                 bridge's own network and its native host among them), port
#                                 forward and capture tests
#   TAMRINET_SANITIZE_E2E=0       the unit tests only
#
# Which tests those are is said where each is declared, by SANITIZE in tests/CMakeLists.txt and
# tests/e2e/CMakeLists.txt; here they are selected by the labels that gives them (asan_unit,
# asan, asan_more; tsan_unit, tsan: cmake/modules.cmake). The end-to-end tests make network
# namespaces (as root); scripts/test.sh runs this as its tests sanitize_address and
# sanitize_thread (label sanitize), which run alone.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
kind="${1:-}"

case "$kind" in
  address)
    # Tests that watch the gateway's memory need freed blocks to be reused: the quarantine that
    # holds them back to catch a use after free is kept small.
    export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:quarantine_size_mb=16:malloc_context_size=20"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
    label=asan
    e2e="^asan\$"
    # The HTTP servers' and the other gateway tests take as long again under the sanitizer.
    if [ "${TAMRINET_SANITIZE_E2E:-1}" = all ]; then
      e2e="^(asan|asan_more)\$"
    fi
    ;;
  thread)
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt"
    label=tsan
    e2e="^tsan\$"
    ;;
  *)
    echo "usage: scripts/sanitize.sh address|thread" >&2
    exit 2
    ;;
esac

scripts/install-deps.sh test
# The end-to-end tests read it: RSS bounds mean nothing under a sanitizer's allocator.
export TAMRINET_SANITIZER="$kind"
build="build-$kind"
if [ ! -f "$build/build.ninja" ]; then
  # -O1: the sanitizers' own advice, and it compiles faster than the release flags. -g1: the
  # line tables a report's stack needs; full debug information took a quarter of the heaviest
  # files' compile time.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTAMRINET_SANITIZE="$kind" >/dev/null
else
  # A tree configured before the labels existed learns them (and any new test) here.
  cmake "$build" >/dev/null
fi
start=$SECONDS
cmake --build "$build" --target sanitizer_pass
echo "$kind sanitizer build: $((SECONDS - start)) s"

status=0
start=$SECONDS
ctest --test-dir "$build" --output-on-failure -L "^${label}_unit\$" || status=1
echo "$kind sanitizer unit tests: $((SECONDS - start)) s"
if [ "${TAMRINET_SANITIZE_E2E:-1}" != 0 ]; then
  start=$SECONDS
  # Namespaces of their own, so that this run never meets another one's.
  TAMRINET_NETNS_PREFIX="${TAMRINET_NETNS_PREFIX:-}${kind:0:1}s-" \
    ctest --test-dir "$build" --output-on-failure --timeout 900 -L "$e2e" || status=1
  echo "$kind sanitizer end-to-end tests: $((SECONDS - start)) s"
fi
exit $status
