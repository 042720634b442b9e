#!/usr/bin/env bash
# tunnel_bench.sh - a real Linux guest through the gateway's /v1/ethernet tunnel, beside the same
# guest on the in-process bridge, in one run.
#
#   in-process  tap_bridge with the userspace device in its own process (no tunnel)
#   ws-single   tamrinet-gateway in gw, tap_bridge --websocket --ws-client beast: one frame per
#               message (Boost.Beast's WebSocket client)
#   ws-batch32  the same gateway, tap_bridge --websocket --batch 32: frames ready together share
#               a batch message (up to 32)
#   raw-single, raw-batch32
#               the same two with the bridge's raw WebSocket client (--ws-client raw) in place of
#               Boost.Beast's
# All reach iperf3 -s on the test host 198.18.0.2 (tests/e2e/harness/topology.py; no route out). Each path:
# the guest leased by DHCP; round trip to its gateway 10.77.0.1 (ping -c 200 -i 0.01: p50, p99);
# iperf3 up (guest -> host) and down (-R), RUNS runs of SECS s: median Mbit/s, frames per second
# (the bridge's count, both directions) and MB/s through the guest's TAP, and the CPU of the network's process (the
# gateway, or the in-process bridge) per GB of iperf3 payload and per frame, from /proc/<pid>/stat;
# for the tunnel rows also the bridge's own CPU (the WebSocket client side). Then the ratios
# batched / in-process and single / in-process (target for batched: >= 0.8), for either client.
#
# Environment: RUNS (3), SECS (5), BUILD (build), TAMRINET_NETNS_PREFIX (t9n-: goes before every
# namespace and root-namespace link made here), PEERS (1: run ../shared/bench/anchors.sh first
# for the slirp4netns and pasta rows at MTU 1500; 0 leaves them out), ANCHORS_OUTPUT (a saved
# output of anchors.sh instead), ANCHORS_SCRIPT (another copy of it), TUNNEL_PATHS (the tunnel
# paths to run, default "ws-single ws-batch32 raw-single raw-batch32"), BRIDGE_THREADS (the
# tunnel bridges' --threads; their default when unset), GATEWAY_IO (the gateway's HTTP I/O
# threads, one run of the tunnel paths for each: "default", one per core it may use, or a count N,
# for which the gateway starts on N cores and is then let onto all of this script's, so the
# figures come from the same cores; rows of a count are named <path>-io<N>; default "default"),
# PERF_DIR (a folder: the first run of each
# path and direction is sampled with perf; the network process's hottest symbols go to
# <path>-<test>.txt there; the second run's system calls are counted by perf trace into
# <path>-<test>.syscalls; sampling slows those runs, so take figures from a run without it).
# Root. A path that does not work is reported as FAILED with its reason, and the run goes on.
# Removes every namespace and stops every process it made on exit, even on failure.
set -Eeuo pipefail

cd "$(dirname "$0")/.."
REPO=$PWD
RUNS=${RUNS:-3}
SECS=${SECS:-5}
BUILD=${BUILD:-$REPO/build}
PREFIX=${TAMRINET_NETNS_PREFIX:-t9n-}
export TAMRINET_NETNS_PREFIX=$PREFIX
ANCHORS_OUTPUT=${ANCHORS_OUTPUT:-}
SRV_IP=198.18.0.2
GATEWAY_IP=10.77.0.1
GATEWAY_PORT=8086  # on gw's own loopback
TAP=tamri-guest0
GUEST=${PREFIX}guest GW=${PREFIX}gw SRV=${PREFIX}srv
HZ=$(getconf CLK_TCK)
TUNNEL_PATHS=${TUNNEL_PATHS:-ws-single ws-batch32 raw-single raw-batch32}
BRIDGE_THREADS=${BRIDGE_THREADS:-}
GATEWAY_IO=${GATEWAY_IO:-default}
ALL_TUNNEL_PATHS=""
for io in $GATEWAY_IO; do
    for path in $TUNNEL_PATHS; do
        ALL_TUNNEL_PATHS+="$path$( [ "$io" = default ] || echo "-io$io") "
    done
done
PATHS="in-process $ALL_TUNNEL_PATHS"
PERF_DIR=${PERF_DIR:-}
TESTS="up down"
PINGS=200

# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
STOP_WAIT=150  # the gateway closes its tunnel first
die() { log "tunnel_bench.sh: $*"; exit 1; }

bench_start tunnel_bench "iperf3 busybox ping python3 ip curl" "$BUILD/tools/tap_bridge" "$BUILD/tamrinet-gateway"
[ -z "$ANCHORS_OUTPUT" ] || [ -r "$ANCHORS_OUTPUT" ] || die "cannot read ANCHORS_OUTPUT=$ANCHORS_OUTPUT"

run_anchors

# --- measurement ---------------------------------------------------------------------------
# Frames and bytes through the guest's TAP, both directions: "FRAMES BYTES". The frames are the
# bridge's own count (it prints it on SIGUSR1): it hands the guest a burst of TCP segments as one
# packet (segment_coalescer.hpp), which the TAP's packet counters count once.
bridge_frames() {
    local before after i
    before=$(grep -c '^tap frames:' "$COUNTING_ERR" 2>/dev/null || true)
    kill -USR1 "$COUNTING_BRIDGE" 2>/dev/null || { echo 0; return; }
    for i in $(seq 100); do
        after=$(grep -c '^tap frames:' "$COUNTING_ERR" 2>/dev/null || true)
        [ "${after:-0}" -gt "${before:-0}" ] && break
        sleep 0.01
    done
    grep '^tap frames:' "$COUNTING_ERR" | tail -1 | awk '{print $4 + $6}'
}
tap_counts() {
    ip -n "$GUEST" -j -s link show dev "$TAP" 2>/dev/null | FRAMES=$(bridge_frames) python3 -c '
import json, os, sys
try:
    s = json.load(sys.stdin)[0]["stats64"]
    print(os.environ.get("FRAMES") or 0, s["rx"]["bytes"] + s["tx"]["bytes"])
except (ValueError, LookupError):
    print(0, 0)'
}
per() { # numerator denominator scale format
    awk -v a="$1" -v b="$2" -v k="$3" -v f="$4" 'BEGIN{ if (b > 0) printf f, a * k / b; else print "-" }'
}

TABLE=""
declare -A MEDIAN
row_failed() { # path reason
    local test
    for test in $TESTS; do
        MEDIAN[$1/$test]=FAILED
        TABLE+=$(printf '%-15s %-5s %8s  %s' "$1" "$test" FAILED "$2")$'\n'
    done
    LATENCY[$1]="FAILED"
}
measure() { # path network-pid bridge-pid ("" when the network is in the bridge)
    local path=$1 net=$2 bridge=$3 test args i out t0 t1 b0 b1 c0 c1 s0 s1 mbits bytes frames tapBytes
    for test in $TESTS; do
        case $test in up) args="" ;; down) args="-R" ;; esac
        local speeds=() fps=() mbs=() cpuGB=() cpuFrame=() bridgeGB=()
        for i in $(seq "$RUNS"); do
            read -r c0 s0 < <(tap_counts)
            t0=$(ticks "$net"); b0=$(ticks "$bridge"); s0=${s0:-0}
            local start end perfPid=""
            if [ -n "$PERF_DIR" ] && [ "$i" = 1 ]; then
                perf record -q -g -e cpu-clock -F 1999 -p "$net" -o "$PERF_DIR/$path-$test.data" \
                    -- sleep "$SECS" >/dev/null 2>&1 &
                perfPid=$!
            elif [ -n "$PERF_DIR" ] && [ "$i" = 2 ]; then
                perf trace -s -p "$net" -o "$PERF_DIR/$path-$test.syscalls" -- sleep "$SECS" \
                    >/dev/null 2>&1 &
                perfPid=$!
            fi
            start=$(date +%s.%N)
            # shellcheck disable=SC2086
            out=$(timeout $((SECS + 20)) ip netns exec "$GUEST" iperf3 -c "$SRV_IP" -t "$SECS" -J \
                  --connect-timeout 3000 $args 2>&1) || true
            end=$(date +%s.%N)
            t1=$(ticks "$net"); b1=$(ticks "$bridge")
            read -r c1 s1 < <(tap_counts)
            if [ -n "$perfPid" ] && [ "$i" = 2 ]; then
                wait "$perfPid" || true
                echo "frames at the TAP in the run: $((c1 - c0))" >>"$PERF_DIR/$path-$test.syscalls"
            elif [ -n "$perfPid" ]; then
                wait "$perfPid" || true
                perf report -q -i "$PERF_DIR/$path-$test.data" --no-children --sort symbol \
                    --percent-limit 0.7 --stdio 2>/dev/null | grep -v '^$' | head -30 |
                    sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' \
                    >"$PERF_DIR/$path-$test.txt" || true
            fi
            out=$(iperf_result <<<"$out")
            read -r mbits bytes <<<"$out"
            if [ "$mbits" = FAILED ]; then
                log "  $path $test run $i FAILED: ${out#FAILED }"
                continue
            fi
            frames=$((c1 - c0)); tapBytes=$((s1 - s0))
            local secs
            secs=$(awk -v a="$start" -v b="$end" 'BEGIN{print b - a}')
            speeds+=("$mbits")
            fps+=("$(per "$frames" "$secs" 1 '%.0f')")
            mbs+=("$(per "$tapBytes" "$secs" 1e-6 '%.1f')")
            cpuGB+=("$(per $((t1 - t0)) "$bytes" "$(awk -v hz="$HZ" 'BEGIN{print 1e9 / hz}')" '%.2f')")
            cpuFrame+=("$(per $((t1 - t0)) "$frames" "$(awk -v hz="$HZ" 'BEGIN{print 1e6 / hz}')" '%.2f')")
            [ -z "$bridge" ] || bridgeGB+=("$(per $((b1 - b0)) "$bytes" "$(awk -v hz="$HZ" 'BEGIN{print 1e9 / hz}')" '%.2f')")
            log "  $path $test run $i: $mbits Mbit/s, ${fps[-1]} frames/s, ${mbs[-1]} MB/s at the TAP"
        done
        MEDIAN[$path/$test]=$(median "${speeds[@]:-}")
        [ ${#speeds[@]} -gt 0 ] || MEDIAN[$path/$test]=FAILED
        TABLE+=$(printf '%-15s %-5s %8s %7s %7s %9s %7s %10s %11s %13s' "$path" "$test" \
                 "${MEDIAN[$path/$test]}" \
                 "$(printf '%s\n' "${speeds[@]:-}" | sort -n | head -1)" \
                 "$(printf '%s\n' "${speeds[@]:-}" | sort -n | tail -1)" \
                 "$(median "${fps[@]:-}")" "$(median "${mbs[@]:-}")" "$(median "${cpuGB[@]:-}")" \
                 "$(median "${cpuFrame[@]:-}")" "$(median "${bridgeGB[@]:-}")")$'\n'
    done
}

declare -A LATENCY
ping_latency() { # path
    local times
    # A few first, so that neighbour resolution is not in the figures.
    ip netns exec "$GUEST" ping -n -q -c 3 -i 0.1 -W 1 "$GATEWAY_IP" >/dev/null 2>&1 || true
    times=$(ip netns exec "$GUEST" ping -n -c "$PINGS" -i 0.01 -W 1 "$GATEWAY_IP" 2>/dev/null |
            sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p') || true
    LATENCY[$1]=$(printf '%s\n' "$times" | sort -n | awk -v want="$PINGS" '
        /^[0-9.]+$/ {v[++n]=$1}
        END { if (n == 0) { print "FAILED"; exit }
              p50 = v[int((n - 1) * 0.50) + 1]; p99 = v[int((n - 1) * 0.99) + 1]
              printf "%s %s %d/%d", p50, p99, n, want }')
    log "  $1 ping $GATEWAY_IP: p50 p99 (ms) answered: ${LATENCY[$1]}"
}

run_path() { # path network-pid-or-"" bridge-args...
    local path=$1 net=$2; shift 2
    if ! start_bridge "bridge-$path" "$@"; then
        log "  $path: $FAILURE"
        row_failed "$path" "$FAILURE"
        return
    fi
    local bridge=$BRIDGE_PID
    COUNTING_BRIDGE=$bridge COUNTING_ERR=$STATE/bridge-$path.err
    if ! guest_lease; then
        log "  $path: no DHCP lease"
        row_failed "$path" "no DHCP lease"
        stop_pid "$bridge"
        return
    fi
    ping_latency "$path"
    if [ -z "$net" ]; then
        measure "$path" "$bridge" ""
    else
        measure "$path" "$net" "$bridge"
    fi
    stop_pid "$bridge"
    grep -h '^websocket link:' "$STATE/bridge-$path.err" 2>/dev/null | sed "s/^/  $path: /" >&2 || true
    if [ -n "$net" ]; then # the next tunnel needs the VM slot back
        wait_slot_free "$GATEWAY_PORT" ||
            log "  $path: the VM slot was still taken 15 s after the bridge stopped"
    fi
}

# anchors.sh's table rows are "case test median min max peerCPU machCPU crashes".
PEER_TABLE=""
peers_from_anchors() {
    local peer test med min max
    for peer in slirp-1500 pasta-1500; do
        for test in up down; do
            read -r med min max < <(awk -v c="$peer" -v t="$test" '$1 == c && $2 == t {print $3, $4, $5; exit}' "$ANCHORS_OUTPUT") || true
            MEDIAN[$peer/$test]=${med:-missing}
            PEER_TABLE+=$(printf '%-15s %-5s %8s %7s %7s   (anchors.sh)' "$peer" "$test" "${MEDIAN[$peer/$test]}" "${min:-}" "${max:-}")$'\n'
        done
    done
}

has_path() { case " $TUNNEL_PATHS " in *" $1 "*) return 0 ;; esac; return 1; }

# --- run -----------------------------------------------------------------------------------
log "== topology (prefix $PREFIX)"
topology setup
start_bg iperf3-srv ip netns exec "$SRV" iperf3 -s -B "$SRV_IP" --idle-timeout $((SECS + 30))
wait_for 50 sh -c "ip netns exec '$SRV' ss -Htln 'sport = :5201' | grep -q LISTEN" || die "iperf3 server did not start"

log "== in-process"
run_path in-process ""

for io in $GATEWAY_IO; do
    suffix=""
    [ "$io" = default ] || suffix="-io$io"
    log "== gateway (HTTP I/O threads: $io)"
    if ! start_gateway "gateway$suffix" "$GATEWAY_PORT" "$io"; then
        log "  the gateway did not start: $(tail -3 "$STATE/gateway$suffix.err")"
        for path in $TUNNEL_PATHS; do row_failed "$path$suffix" "the gateway did not start"; done
        continue
    fi
    URL="ws://127.0.0.1:$GATEWAY_PORT/v1/ethernet"
    for path in $TUNNEL_PATHS; do
        args=(--websocket "$URL" --admin-token-file "$STATE/admin-token")
        case $path in
            ws-single) args+=(--ws-client beast) ;;
            ws-batch32) args+=(--ws-client beast --batch 32) ;;
            raw-single) args+=(--ws-client raw) ;;
            raw-batch32) args+=(--ws-client raw --batch 32) ;;
            *) die "unknown tunnel path $path" ;;
        esac
        [ -z "$BRIDGE_THREADS" ] || args+=(--threads "$BRIDGE_THREADS")
        log "== $path$suffix"
        run_path "$path$suffix" "$GATEWAY_PID" "${args[@]}"
    done
    stop_pid "$GATEWAY_PID"
done
[ -z "$ANCHORS_OUTPUT" ] || peers_from_anchors

echo
echo "TCP through the tunnel and in-process, iperf3 ${SECS} s x ${RUNS} runs, guest <-> ${SRV_IP}, medians"
echo "(Mbit/s of iperf3; frames/s and MB/s through the guest's TAP, both ways; CPU of the network's"
echo " process - the gateway, or the in-process bridge - in s per GB of payload and us per frame;"
echo " bridge CPU: the WebSocket client side, s per GB)"
printf '%-15s %-5s %8s %7s %7s %9s %7s %10s %11s %13s\n' path test Mbit/s min max frames/s MB/s netCPUs/GB netCPUus/fr bridgeCPUs/GB
printf '%s' "$TABLE"
printf '%s' "$PEER_TABLE"
echo
echo "round trip from the guest to its gateway $GATEWAY_IP, $PINGS pings 10 ms apart (ms)"
printf '  %-15s %8s %8s %10s\n' path p50 p99 answered
for path in $PATHS; do
    # shellcheck disable=SC2086
    printf '  %-15s %8s %8s %10s\n' "$path" ${LATENCY[$path]:-FAILED}
done
echo
echo "ratios (medians; target for a batched tunnel / in-process: >= 0.8)"
for test in $TESTS; do
    for path in $ALL_TUNNEL_PATHS; do
        printf '  %-36s %s\n' "$path / in-process, $test" "$(ratio "${MEDIAN[$path/$test]:-}" "${MEDIAN[in-process/$test]}")"
    done
    for client in ws raw; do
        has_path "$client-single" && has_path "$client-batch32" || continue
        printf '  %-36s %s\n' "$client-batch32 / $client-single, $test" "$(ratio "${MEDIAN[$client-batch32/$test]}" "${MEDIAN[$client-single/$test]}")"
    done
    for kind in single batch32; do
        has_path "raw-$kind" && has_path "ws-$kind" || continue
        printf '  %-36s %s\n' "raw-$kind / ws-$kind, $test" "$(ratio "${MEDIAN[raw-$kind/$test]}" "${MEDIAN[ws-$kind/$test]}")"
    done
    if [ -n "$PEER_TABLE" ]; then
        for path in $TUNNEL_PATHS; do
            case $path in *batch32) ;; *) continue ;; esac
            printf '  %-36s %s\n' "$path / slirp-1500, $test" "$(ratio "${MEDIAN[$path/$test]}" "${MEDIAN[slirp-1500/$test]}")"
            printf '  %-36s %s\n' "$path / pasta-1500, $test" "$(ratio "${MEDIAN[$path/$test]}" "${MEDIAN[pasta-1500/$test]}")"
        done
    fi
done
[ -n "$PEER_TABLE" ] || echo "(peers left out: PEERS=0, or set ANCHORS_OUTPUT to a saved output of anchors.sh)"
echo "(kernel $(uname -r), $(iperf3 --version | head -1 | cut -d' ' -f1-2), $(git -C "$REPO" rev-parse --short HEAD))"
