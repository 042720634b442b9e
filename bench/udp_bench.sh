#!/usr/bin/env bash
# udp_bench.sh - small UDP datagrams (64 bytes of payload each) as fast as iperf3 sends them,
# between a guest and the test host 198.18.0.2, through each path in one run:
#
#   in-process    tap_bridge with the userspace device in its own process
#   tunnel        tamrinet-gateway in gw with its default HTTP I/O threads (one per core it may
#                 use) and tap_bridge --websocket --ws-client raw --batch 32
#   tunnel-io1    the same with one HTTP I/O thread (the gateway starts on one core and is then
#                 let onto the others: the same cores as the row above)
#   slirp4netns   slirp4netns in gw, MTU 1500, its guest in a namespace of its own
#   pasta         pasta in gw, MTU 1500, likewise
#
# Each path: iperf3 -u -l 64 -b 0 up (guest -> host) and down (-R), RUNS runs of SECS s: the
# median datagrams per second that arrived, the share lost (iperf3's count at the receiver), and
# for ours the CPU of the network's process (the gateway, or the in-process bridge) per datagram
# that arrived. Then the ratios of ours to the peers.
#
# Environment: RUNS (3), SECS (5), BUILD (build), TAMRINET_NETNS_PREFIX (u9b-: before every
# namespace and root-namespace link made here), PATHS (the paths above, all by default), PEERS
# (1; 0 leaves out slirp4netns and pasta, which are installed when missing), PERF_DIR (a folder:
# the first run of each of our paths and tests is sampled with perf record -g into
# <path>-<test>.data there, its hottest symbols into <path>-<test>.txt; sampling slows that run).
# Root. A path that does not work is reported as FAILED with its reason, and the run goes on.
# Removes every namespace and stops every process it made on exit, even on failure.
set -Eeuo pipefail

cd "$(dirname "$0")/.."
REPO=$PWD
RUNS=${RUNS:-3}
SECS=${SECS:-5}
BUILD=${BUILD:-$REPO/build}
PREFIX=${TAMRINET_NETNS_PREFIX:-u9b-}
export TAMRINET_NETNS_PREFIX=$PREFIX
SRV_IP=198.18.0.2
TAP=tamri-guest0
GUEST=${PREFIX}guest GW=${PREFIX}gw SRV=${PREFIX}srv PEER_GUEST=${PREFIX}pguest
GW_LINK=${PREFIX}tg-gw  # gw's end of the veth to the test host (tests/e2e/topology.py)
GATEWAY_PORT=8086
HZ=$(getconf CLK_TCK)
PATHS=${PATHS:-in-process tunnel tunnel-io1 slirp4netns pasta}
[ "${PEERS:-1}" = 1 ] || PATHS=$(printf '%s\n' $PATHS | grep -vxE 'slirp4netns|pasta' | tr '\n' ' ')
TESTS="up down"
LENGTH=64
EXTRA_NAMESPACES=$PEER_GUEST

# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
STOP_WAIT=150  # the gateway closes its tunnel first
die() { log "udp_bench.sh: $*"; exit 1; }

bench_start udp_bench "iperf3 busybox python3 ip curl taskset" "$BUILD/tools/tap_bridge" "$BUILD/tamrinet-gateway"
# The peers, when asked for and missing: Debian's slirp4netns and passt (which has pasta).
if [ "${PEERS:-1}" = 1 ]; then
    missing=""
    command -v slirp4netns >/dev/null || missing+=" slirp4netns"
    command -v pasta >/dev/null || missing+=" passt"
    if [ -n "$missing" ]; then
        log "installing:$missing"
        apt-get update -q >/dev/null
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >/dev/null
    fi
fi

# iperf3 -J on stdin -> "DATAGRAMS_PER_SECOND LOST_PERCENT ARRIVED", or "FAILED <reason>"
udp_result() {
    python3 -c '
import json, sys
text = sys.stdin.read()
try:
    r = json.loads(text)
except ValueError:
    print("FAILED", (text.strip().splitlines() or ["no output"])[-1]); sys.exit()
if r.get("error"):
    print("FAILED", r["error"]); sys.exit()
s = r["end"]["sum"]
arrived = s["packets"] - s["lost_packets"]
print(round(arrived / s["seconds"]), "%.1f" % s["lost_percent"], arrived)'
}

TABLE=""
declare -A RATE LOSS
row() { # path test rate loss cpu
    TABLE+=$(printf '%-12s %-5s %12s %7s %14s' "$@")$'\n'
}
row_failed() { # path reason
    local test
    for test in $TESTS; do
        RATE[$1/$test]=FAILED
        TABLE+=$(printf '%-12s %-5s %12s  %s' "$1" "$test" FAILED "$2")$'\n'
    done
}
measure() { # path guest-namespace network-pid ("" for a peer)
    local path=$1 ns=$2 net=$3 test args i out rate loss arrived t0 t1
    for test in $TESTS; do
        case $test in up) args="" ;; down) args="-R" ;; esac
        local rates=() losses=() cpus=()
        for i in $(seq "$RUNS"); do
            local perfPid=""
            if [ -n "${PERF_DIR:-}" ] && [ -n "$net" ] && [ "$i" = 1 ]; then
                perf record -q -g -e cpu-clock -F 1999 -p "$net" -o "$PERF_DIR/$path-$test.data" \
                    -- sleep "$SECS" >/dev/null 2>&1 &
                perfPid=$!
            fi
            t0=$(ticks "$net")
            # shellcheck disable=SC2086
            out=$(timeout $((SECS + 20)) ip netns exec "$ns" iperf3 -c "$SRV_IP" -u -l "$LENGTH" -b 0 \
                  -t "$SECS" -J --connect-timeout 3000 $args 2>&1) || true
            t1=$(ticks "$net")
            if [ -n "$perfPid" ]; then
                wait "$perfPid" || true
                perf report -q -i "$PERF_DIR/$path-$test.data" --no-children --sort symbol \
                    --percent-limit 0.7 --stdio 2>/dev/null | grep -v '^$' | head -40 \
                    >"$PERF_DIR/$path-$test.txt" || true
            fi
            out=$(udp_result <<<"$out")
            read -r rate loss arrived <<<"$out"
            if [ "$rate" = FAILED ]; then
                log "  $path $test run $i FAILED: ${out#FAILED }"
                continue
            fi
            rates+=("$rate") losses+=("$loss")
            [ -z "$net" ] || cpus+=("$(awk -v d=$((t1 - t0)) -v hz="$HZ" -v n="$arrived" 'BEGIN{ if (n > 0) printf "%.2f", d / hz * 1e6 / n; else print "-" }')")
            log "  $path $test run $i: $rate datagrams/s arrived, $loss % lost"
        done
        RATE[$path/$test]=$(median "${rates[@]:-}")
        LOSS[$path/$test]=$(median "${losses[@]:-}")
        [ ${#rates[@]} -gt 0 ] || RATE[$path/$test]=FAILED
        row "$path" "$test" "${RATE[$path/$test]}" "${LOSS[$path/$test]}" "$(median "${cpus[@]:-}")"
    done
}

# Our guest over tap_bridge (in-process, or through a gateway's tunnel).
run_ours() { # path network-pid-or-"" bridge-args...
    local path=$1 net=$2; shift 2
    if ! start_bridge "bridge-$path" "$@"; then
        log "  $path: $FAILURE"
        row_failed "$path" "$FAILURE"
        return
    fi
    local bridge=$BRIDGE_PID
    if ! guest_lease; then
        row_failed "$path" "no DHCP lease"
    else
        measure "$path" "$GUEST" "${net:-$bridge}"
    fi
    stop_pid "$bridge"
}

run_tunnel() { # path io
    local path=$1 io=$2
    if ! start_gateway "gateway-$path" "$GATEWAY_PORT" "$io"; then
        row_failed "$path" "the gateway did not start: $(tail -1 "$STATE/gateway-$path.err" 2>/dev/null)"
        return
    fi
    local gateway=$GATEWAY_PID
    run_ours "$path" "$gateway" --websocket "ws://127.0.0.1:$GATEWAY_PORT/v1/ethernet" \
        --admin-token-file "$STATE/admin-token" --ws-client raw --batch 32
    stop_pid "$gateway"
}

# A peer in gw serving a TAP in a guest namespace of its own, routed to the test host only.
peer_guest() {
    ip netns del "$PEER_GUEST" 2>/dev/null || true
    ip netns add "$PEER_GUEST"
    ip -n "$PEER_GUEST" link set lo up
}
peer_address() { ip -n "$PEER_GUEST" -4 addr show dev tap0 2>/dev/null | grep -q "inet $1/"; }
run_peer() { # path
    local path=$1 address gateway
    peer_guest
    case $path in
        slirp4netns)
            address=198.18.1.100 gateway=198.18.1.2
            start_bg "$path" ip netns exec "$GW" slirp4netns --configure --mtu=1500 \
                --cidr=198.18.1.0/24 --disable-host-loopback --disable-dns \
                --netns-type=path "/run/netns/$PEER_GUEST" tap0 ;;
        pasta)
            address=198.18.2.2 gateway=198.18.2.1
            start_bg "$path" ip netns exec "$GW" pasta -f -q --config-net -i "$GW_LINK" -4 \
                -a "$address" -n 24 -g "$gateway" -m 1500 -D none -t none -u none -T none -U none \
                --runas 0 --netns "/run/netns/$PEER_GUEST" -I tap0 ;;
    esac
    local peer=$LAST_PID
    if ! wait_for 50 peer_address "$address"; then
        row_failed "$path" "no address on its TAP: $(tail -1 "$STATE/$path.err" 2>/dev/null)"
        stop_pid "$peer"
        return
    fi
    ip -n "$PEER_GUEST" route del default 2>/dev/null || true
    ip -n "$PEER_GUEST" route replace 198.18.0.0/24 via "$gateway" dev tap0
    measure "$path" "$PEER_GUEST" ""
    stop_pid "$peer"
}

# --- run -----------------------------------------------------------------------------------
log "== topology (prefix $PREFIX)"
topology setup
start_bg iperf3-srv ip netns exec "$SRV" iperf3 -s -B "$SRV_IP" --idle-timeout $((SECS + 60))
wait_for 50 sh -c "ip netns exec '$SRV' ss -Htln 'sport = :5201' | grep -q LISTEN" || die "iperf3 server did not start"

for path in $PATHS; do
    log "== $path"
    case $path in
        in-process) run_ours in-process "" ;;
        tunnel) run_tunnel tunnel default ;;
        tunnel-io1) run_tunnel tunnel-io1 1 ;;
        slirp4netns)
            if command -v slirp4netns >/dev/null; then run_peer slirp4netns; else row_failed slirp4netns "no slirp4netns"; fi ;;
        pasta)
            if command -v pasta >/dev/null; then run_peer pasta; else row_failed pasta "no pasta"; fi ;;
        *) die "unknown path $path" ;;
    esac
done

echo
echo "UDP, ${LENGTH}-byte datagrams as fast as iperf3 sends them (-b 0), ${SECS} s x ${RUNS} runs, guest <-> ${SRV_IP}, medians"
echo "(datagrams/s that arrived; lost: iperf3's count at the receiver, %; CPU: the network's process,"
echo " the gateway or the in-process bridge, in us per datagram that arrived)"
printf '%-12s %-5s %12s %7s %14s\n' path test datagrams/s lost% netCPUus/dgram
printf '%s' "$TABLE"
echo
echo "ratios (medians of datagrams/s that arrived)"
for test in $TESTS; do
    for ours in in-process tunnel tunnel-io1; do
        for peer in slirp4netns pasta; do
            [ -n "${RATE[$ours/$test]:-}" ] && [ -n "${RATE[$peer/$test]:-}" ] || continue
            printf '  %-32s %s\n' "$ours / $peer, $test" "$(ratio "${RATE[$ours/$test]}" "${RATE[$peer/$test]}")"
        done
    done
done
echo "(kernel $(uname -r), $(iperf3 --version | head -1 | cut -d' ' -f1-2), $(git -C "$REPO" rev-parse --short HEAD))"
