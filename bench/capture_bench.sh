#!/usr/bin/env bash
# capture_bench.sh - what a live capture (GET /v1/capture) costs a tunnel, in one run.
#
# A real Linux guest through the gateway's /v1/ethernet tunnel (tap_bridge, raw WebSocket client,
# batches of 32), iperf3 to the test host 198.18.0.2 (tests/e2e/topology.py; no route out), up
# and down, with three kinds of capture reader in gw, taken in turn within each run so that the
# machine's drift falls on all of them alike:
#   none      no capture
#   stalled   a reader that never reads (curl --limit-rate 1): its ring fills, and every frame
#             after that is lost to it alone
#   reading   a reader that takes everything (curl -o /dev/null): the gateway writes each frame
#             out once more, so some cost is expected here
# Prints the median Mbit/s and the gateway's CPU per GB of each, the frames each reader lost,
# and the ratios stalled / none (target >= 0.9: a reader that does not read must not slow the
# tunnel) and reading / none (for information).
#
# Environment: RUNS (3), SECS (5), BUILD (build), TAMRINET_NETNS_PREFIX (cb-: goes before every
# namespace and root-namespace link made here). Root. Removes every namespace and stops every
# process it made on exit, even on failure.
set -Eeuo pipefail

cd "$(dirname "$0")/.."
REPO=$PWD
RUNS=${RUNS:-3}
SECS=${SECS:-5}
BUILD=${BUILD:-$REPO/build}
PREFIX=${TAMRINET_NETNS_PREFIX:-cb-}
export TAMRINET_NETNS_PREFIX=$PREFIX
SRV_IP=198.18.0.2
GATEWAY_PORT=8086  # on gw's own loopback
TAP=tamri-guest0
GUEST=${PREFIX}guest GW=${PREFIX}gw SRV=${PREFIX}srv
HZ=$(getconf CLK_TCK)
CASES="none stalled reading"
TESTS="up down"

# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
die() { log "capture_bench.sh: $*"; exit 1; }

bench_start capture_bench "iperf3 busybox python3 ip curl" "$BUILD/tools/tap_bridge" "$BUILD/tamrinet-gateway"

gateway_status() {
    ip netns exec "$GW" curl -sS --max-time 5 -H "@$STATE/admin-header" \
        "http://127.0.0.1:$GATEWAY_PORT/v1/status"
}
# The gateway's figures for the one reader, from the status route: "SEEN LOST".
reader_figures() {
    gateway_status | python3 -c '
import json, sys
captures = json.load(sys.stdin)["captures"]
print(*(captures[0]["framesSeen"], captures[0]["framesDropped"]) if captures else (0, 0))'
}
readers_listed() { # count
    [ "$(gateway_status | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["captures"]))')" = "$1" ]
}
start_reader() { # case
    local args=()
    case $1 in
        none) READER_PID=""; return 0 ;;
        stalled) args=(--limit-rate 1) ;;
        reading) ;;
    esac
    start_bg "reader-$1" ip netns exec "$GW" curl -sS -N -o /dev/null "${args[@]}" \
        -H "@$STATE/admin-header" "http://127.0.0.1:$GATEWAY_PORT/v1/capture"
    READER_PID=$LAST_PID
    wait_for 50 readers_listed 1 || log "  the $1 reader is not listed"
}

declare -A MBITS CPU LOST
log "== topology (prefix $PREFIX)"
topology setup
start_bg iperf3-srv ip netns exec "$SRV" iperf3 -s -B "$SRV_IP" --idle-timeout $((SECS + 30))
wait_for 50 sh -c "ip netns exec '$SRV' ss -Htln 'sport = :5201' | grep -q LISTEN" || die "iperf3 server did not start"

python3 -c 'import secrets; print(secrets.token_urlsafe(32))' >"$STATE/admin-token"
printf 'Authorization: Bearer %s\n' "$(cat "$STATE/admin-token")" >"$STATE/admin-header"
start_bg gateway ip netns exec "$GW" "$BUILD/tamrinet-gateway" -listen "127.0.0.1:$GATEWAY_PORT" \
    -admin-token-file "$STATE/admin-token" -max-session-bytes 0
GATEWAY_PID=$LAST_PID
wait_for 100 grep -q "listening on" "$STATE/gateway.err" || die "the gateway did not start: $(tail -3 "$STATE/gateway.err")"
start_bridge bridge --websocket "ws://127.0.0.1:$GATEWAY_PORT/v1/ethernet" \
    --admin-token-file "$STATE/admin-token" --ws-client raw --batch 32 || die "$FAILURE"
guest_lease || die "no DHCP lease"

for test in $TESTS; do
    case $test in up) args="" ;; down) args="-R" ;; esac
    for i in $(seq "$RUNS"); do
        for case in $CASES; do
            start_reader "$case"
            t0=$(ticks "$GATEWAY_PID")
            # shellcheck disable=SC2086
            out=$(timeout $((SECS + 20)) ip netns exec "$GUEST" iperf3 -c "$SRV_IP" -t "$SECS" -J \
                  --connect-timeout 3000 $args 2>&1) || true
            t1=$(ticks "$GATEWAY_PID")
            read -r mbits bytes <<<"$(iperf_result <<<"$out")"
            lost="-"
            if [ -n "$READER_PID" ]; then
                read -r seen dropped <<<"$(reader_figures)"
                lost="$dropped of $seen"
                stop_pid "$READER_PID"
                wait_for 50 readers_listed 0 || log "  the $case reader is still listed after it went"
            fi
            if [ "$mbits" = FAILED ]; then
                log "  $case $test run $i FAILED: $bytes"
                continue
            fi
            MBITS[$case/$test]+="$mbits "
            CPU[$case/$test]+="$(awk -v d=$((t1 - t0)) -v hz="$HZ" -v b="$bytes" 'BEGIN{printf "%.2f", d / hz / (b / 1e9)}') "
            LOST[$case/$test]="$lost"
            log "  $case $test run $i: $mbits Mbit/s, frames lost to the reader: $lost"
        done
    done
done
stop_pid "$BRIDGE_PID"

echo
echo "TCP through the tunnel (raw client, batches of 32) beside a live capture reader,"
echo "iperf3 ${SECS} s x ${RUNS} runs, guest <-> ${SRV_IP}, medians; gateway CPU in s per GB of payload;"
echo "frames lost to the reader in the last run"
printf '%-9s %-5s %8s %10s  %s\n' reader test Mbit/s cpuS/GB "frames lost"
declare -A MED
for test in $TESTS; do
    for case in $CASES; do
        # shellcheck disable=SC2086
        MED[$case/$test]=$(median ${MBITS[$case/$test]:-})
        # shellcheck disable=SC2086
        printf '%-9s %-5s %8s %10s  %s\n' "$case" "$test" "${MED[$case/$test]}" "$(median ${CPU[$case/$test]:-})" "${LOST[$case/$test]:--}"
    done
done
echo
echo "ratios (medians; target for stalled / none: >= 0.9)"
for test in $TESTS; do
    printf '  %-24s %s\n' "stalled / none, $test" "$(ratio "${MED[stalled/$test]}" "${MED[none/$test]}")"
    printf '  %-24s %s\n' "reading / none, $test" "$(ratio "${MED[reading/$test]}" "${MED[none/$test]}")"
done
echo "(kernel $(uname -r), $(iperf3 --version | head -1 | cut -d' ' -f1-2), $(git -C "$REPO" rev-parse --short HEAD))"
