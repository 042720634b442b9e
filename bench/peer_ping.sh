#!/usr/bin/env bash
# peer_ping.sh - the round trip from a guest to slirp4netns's own gateway, measured the way
# tunnel_bench.sh measures ours (200 pings 10 ms apart after 3 first ones; p50 and p99), so that
# the two figures can stand side by side.
#
#   <prefix>pp-gw     runs slirp4netns: loopback only, so nothing it opens leads anywhere
#   <prefix>pp-guest  the TAP slirp4netns serves (198.18.1.100/24, its gateway 198.18.1.2)
#
# Environment: TAMRINET_NETNS_PREFIX (t9n-), MTU (1500). Root. Prints
#   slirp-1500 gateway-ping P50 P99 ANSWERED/200
# (FAILED in place of the figures when slirp4netns did not come up or nothing answered).
# Removes its namespaces and stops slirp4netns on exit, even on failure.
set -Eeuo pipefail

cd "$(dirname "$0")/.."
PREFIX=${TAMRINET_NETNS_PREFIX:-t9n-}
export TAMRINET_NETNS_PREFIX=$PREFIX
MTU=${MTU:-1500}
PP_GW=${PREFIX}pp-gw PP_GUEST=${PREFIX}pp-guest
SLIRP_GATEWAY=198.18.1.2
PINGS=200
EXTRA_NAMESPACES="$PP_GW $PP_GUEST"

# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
die() { log "peer_ping.sh: $*"; exit 1; }

bench_start peer_ping "slirp4netns ping ip"
# Only what this script made: the e2e topology is not ours to tear down here.
peer_cleanup() {
    local pid ns
    for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
    for ns in $EXTRA_NAMESPACES; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "$STATE"
}
trap peer_cleanup EXIT
for ns in $EXTRA_NAMESPACES; do
    ip netns del "$ns" 2>/dev/null || true
    ip netns add "$ns"
    ip -n "$ns" link set lo up
done

start_bg slirp ip netns exec "$PP_GW" slirp4netns --configure --mtu="$MTU" --cidr=198.18.1.0/24 \
    --disable-host-loopback --disable-dns --netns-type=path "/run/netns/$PP_GUEST" tap0
has_address() { ip -n "$PP_GUEST" -4 addr show dev tap0 2>/dev/null | grep -q "inet 198.18.1.100/"; }
result="FAILED"
if wait_for 50 has_address; then
    # A few first, so that neighbour resolution is not in the figures.
    ip netns exec "$PP_GUEST" ping -n -q -c 3 -i 0.1 -W 1 "$SLIRP_GATEWAY" >/dev/null 2>&1 || true
    times=$(ip netns exec "$PP_GUEST" ping -n -c "$PINGS" -i 0.01 -W 1 "$SLIRP_GATEWAY" 2>/dev/null |
            sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p') || true
    result=$(printf '%s\n' "$times" | sort -n | awk -v want="$PINGS" '
        /^[0-9.]+$/ {v[++n]=$1}
        END { if (n == 0) { print "FAILED"; exit }
              p50 = v[int((n - 1) * 0.50) + 1]; p99 = v[int((n - 1) * 0.99) + 1]
              printf "%s %s %d/%d", p50, p99, n, want }')
else
    log "peer_ping.sh: slirp4netns did not configure tap0: $(tail -3 "$STATE/slirp.err" 2>/dev/null)"
fi
log "  slirp4netns ping $SLIRP_GATEWAY: p50 p99 (ms) answered: $result"
echo "slirp-$MTU gateway-ping $result"
