#!/usr/bin/env bash
# Builds the program, its tools and tests with a sanitizer into a build tree of its own and runs
# the tests that exercise it there; any report stops the process that made it and fails the run.
#
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer (build-address/):
#                                 every unit test, then the end-to-end tests of the WebSocket
#                                 tunnel (raw clients and a kernel guest) and of TCP under loss
#   TAMRINET_SANITIZE_E2E=all     with address also HTTP/1, HTTP/2, sessions, native messaging
#                                 and the secret-leak tests against the sanitized gateway
#   scripts/sanitize.sh thread    ThreadSanitizer (build-thread/): the unit tests of the threaded
#                                 parts (frame queue and native device reader, blocking pool,
#                                 session store, frame channel, native messaging threads, TAP
#                                 bridge, relay), then the gateway on several I/O threads in the
#                                 tunnel, native messaging and kernel-guest tests
#   TAMRINET_SANITIZE_E2E=0       the unit tests only
#
# The end-to-end tests make network namespaces (as root); scripts/test.sh runs this as its tests
# sanitize_address and sanitize_thread (label sanitize), which run alone.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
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
    units="unit_common unit_cli unit_sessions unit_wire unit_usernet_stack unit_usernet_host
      unit_nativemsg unit_tunnel unit_native unit_http unit_websocket unit_gateway
      unit_tap_bridge"
    e2e="e2e_websocket_tunnel|e2e_websocket_tunnel_end|e2e_websocket_bridge|e2e_usernet_tcp"
    # The HTTP servers' and the other gateway tests take as long again under the sanitizer.
    if [ "${TAMRINET_SANITIZE_E2E:-1}" = all ]; then
      e2e="$e2e|e2e_http_server|e2e_http2_server|e2e_session_api|e2e_native_messaging"
      e2e="$e2e|e2e_secret_leaks"
    fi
    ;;
  thread)
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt"
    units="unit_common unit_sessions unit_usernet_host unit_nativemsg unit_native
      unit_gateway unit_tap_bridge"
    e2e="e2e_websocket_tunnel|e2e_websocket_tunnel_end|e2e_native_messaging|e2e_websocket_bridge"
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
fi
start=$SECONDS
# shellcheck disable=SC2086
cmake --build "$build" --target tamrinet-gateway tap_bridge $units
echo "$kind sanitizer build: $((SECONDS - start)) s"

status=0
start=$SECONDS
for unit in $units; do
  echo "== $unit"
  "$build/tests/$unit" --gtest_brief=1 || status=1
done
echo "$kind sanitizer unit tests: $((SECONDS - start)) s"
if [ "${TAMRINET_SANITIZE_E2E:-1}" != 0 ]; then
  start=$SECONDS
  # Namespaces of their own, so that this run never meets another one's.
  TAMRINET_NETNS_PREFIX="${TAMRINET_NETNS_PREFIX:-}${kind:0:1}s-" \
    ctest --test-dir "$build" --output-on-failure --timeout 900 -R "^($e2e)\$" || status=1
  echo "$kind sanitizer end-to-end tests: $((SECONDS - start)) s"
fi
exit $status
