#!/usr/bin/env bash
# tcp_bench.sh - TCP throughput of a real Linux guest through the userspace network, beside the
# kernel's own path on the same topology, and beside the peers' figures of anchors.sh.
#
#   userspace    tap_bridge (device in its own process) in gw; the guest leased by DHCP
#   kernel-veth  a second guest namespace with a veth to gw, routed by the kernel (ip_forward)
# Both reach iperf3 -s on the test host 198.18.0.2 (tests/e2e/harness/topology.py; no route out).
# Each case: up (guest -> host), down (-R), and both with 4 streams (-P 4), RUNS runs of SECS s;
# median Mbit/s, and for the userspace case the CPU seconds of the bridge process per GB moved.
# Round trip: median of 20 pings from the guest to its gateway.
#
# Environment: RUNS (3), SECS (5), BUILD (build), TAMRINET_NETNS_PREFIX (tcpb-: goes before every
# namespace and root-namespace link made here). The peers' rows and ratios come from
# ../shared/bench/anchors.sh (the shared folder beside the repository), run first in the same
# run with CASES="slirp-1500 pasta-1500"; ANCHORS_OUTPUT=file uses a saved output of it instead,
# PEERS=0 leaves the peers out, ANCHORS_SCRIPT names another copy of the script. TESTS (a subset
# of "up down up-P4 down-P4"), PERF_DIR (a folder: the first run of each test is sampled with perf
# into <case>-<test>.data there).
# Root. Removes every namespace and process it made on exit, even on failure.
set -Eeuo pipefail

cd "$(dirname "$0")/.."
REPO=$PWD
RUNS=${RUNS:-3}
SECS=${SECS:-5}
BUILD=${BUILD:-$REPO/build}
PREFIX=${TAMRINET_NETNS_PREFIX:-tcpb-}
export TAMRINET_NETNS_PREFIX=$PREFIX
ANCHORS_OUTPUT=${ANCHORS_OUTPUT:-}
SRV_IP=198.18.0.2
GATEWAY_IP=10.77.0.1
TAP=tamri-guest0
GUEST=${PREFIX}guest GW=${PREFIX}gw SRV=${PREFIX}srv KGUEST=${PREFIX}kguest
KLINK_GUEST=${PREFIX}kv-g KLINK_GW=${PREFIX}kv-w
HZ=$(getconf CLK_TCK)
TESTS=${TESTS:-up down up-P4 down-P4}

# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
die() { log "tcp_bench.sh: $*"; exit 1; }

EXTRA_NAMESPACES=$KGUEST
bench_start tcp_bench "iperf3 busybox ping python3 ip" "$BUILD/tools/tap_bridge"
[ -z "$ANCHORS_OUTPUT" ] || [ -r "$ANCHORS_OUTPUT" ] || die "cannot read ANCHORS_OUTPUT=$ANCHORS_OUTPUT"

run_anchors

# --- cases ---------------------------------------------------------------------------------
userspace_case() {
    start_bg bridge ip netns exec "$GW" "$BUILD/tools/tap_bridge" --tap "$TAP" --netns "$GUEST"
    local bridge=$LAST_PID
    if ! wait_for 200 grep -qx ready "$STATE/bridge.out"; then
        log "  userspace: the bridge did not start: $(tail -3 "$STATE/bridge.err")"
        stop_pid "$bridge"
        return 1
    fi
    if ! guest_lease; then
        log "  userspace: no DHCP lease"
        stop_pid "$bridge"
        return 1
    fi
    ping_rtt userspace "$GUEST" "$GATEWAY_IP"
    measure userspace "$GUEST" "$bridge"
    stop_pid "$bridge"
}

kernel_case() {
    kernel_guest "$KGUEST" "$KLINK_GUEST" "$KLINK_GW"
    ping_rtt kernel-veth "$KGUEST" 198.18.3.1
    measure kernel-veth "$KGUEST" ""
}

# anchors.sh's table rows are "case test median min max peerCPU machCPU crashes"; its probes
# "ping CASE   ok, rtt MIN/AVG/MAX ms".
peers_from_anchors() {
    local peer test value med min max
    for peer in slirp-1500 pasta-1500; do
        for test in up down up-P4; do
            read -r med min max < <(awk -v c="$peer" -v t="$test" '$1 == c && $2 == t {print $3, $4, $5; exit}' "$ANCHORS_OUTPUT") || true
            MEDIAN[$peer/$test]=${med:-missing}
            TABLE+=$(printf '%-12s %-8s %9s %9s %9s %11s' "$peer" "$test" "${MEDIAN[$peer/$test]}" \
                     "${min:-}" "${max:-}" "(anchors)")$'\n'
        done
        value=$(awk -v p="ping $peer" 'index($0, p " ") == 1 && /ok, rtt/ {sub(/.*rtt /, ""); split($0, v, "/"); print v[2]; exit}' "$ANCHORS_OUTPUT")
        RTT[$peer]=${value:-missing}
    done
}


# --- run -----------------------------------------------------------------------------------
log "== topology (prefix $PREFIX)"
topology setup
start_bg iperf3-srv ip netns exec "$SRV" iperf3 -s -B "$SRV_IP" --idle-timeout $((SECS + 15))
wait_for 50 sh -c "ip netns exec '$SRV' ss -Htln 'sport = :5201' | grep -q LISTEN" || die "iperf3 server did not start"
log "== userspace"
userspace_case || for test in $TESTS; do
    MEDIAN[userspace/$test]=FAILED
    TABLE+=$(printf '%-12s %-8s %9s' userspace "$test" SETUP-FAILED)$'\n'
done
log "== kernel-veth"
kernel_case
[ -z "$ANCHORS_OUTPUT" ] || peers_from_anchors

echo
echo "TCP throughput, iperf3 ${SECS} s x ${RUNS} runs, guest <-> ${SRV_IP} (Mbit/s; CPU: seconds of the network's process per GB moved, median)"
printf '%-12s %-8s %9s %9s %9s %11s\n' case test median min max cpuPerGB
printf '%s' "$TABLE"
echo
echo "round trip from the guest to its gateway, median of 20 pings (ms)"
printf '  %-28s %s\n' "userspace ($GATEWAY_IP)" "${RTT[userspace]:-FAILED}" "kernel-veth (198.18.3.1)" "${RTT[kernel-veth]:-FAILED}"
if [ -n "$ANCHORS_OUTPUT" ]; then
    echo "anchors.sh's probes, from its guest through the peer to $SRV_IP, average of 3 pings (ms)"
    printf '  %-28s %s\n' slirp-1500 "${RTT[slirp-1500]}" pasta-1500 "${RTT[pasta-1500]}"
fi
echo
echo "ratios (medians)"
peers="kernel-veth"
[ -z "$ANCHORS_OUTPUT" ] || peers="kernel-veth slirp-1500 pasta-1500"
for peer in $peers; do
    for test in up down; do
        printf '  %-40s %s\n' "userspace / $peer, $test" "$(ratio "${MEDIAN[userspace/$test]}" "${MEDIAN[$peer/$test]}")"
    done
done
for name in userspace kernel-veth; do
    for test in up down; do
        printf '  %-40s %s\n' "$name, 4 streams / 1 stream, $test" "$(ratio "${MEDIAN[$name/$test-P4]}" "${MEDIAN[$name/$test]}")"
    done
done
[ -n "$ANCHORS_OUTPUT" ] || echo "(peers left out: set ANCHORS_OUTPUT to a saved output of anchors.sh)"
echo "(kernel $(uname -r), $(iperf3 --version | head -1 | cut -d' ' -f1-2), $(git -C "$REPO" rev-parse --short HEAD))"
