#!/usr/bin/env bash
# dns_bench.sh - DNS queries per second of a real Linux guest through the userspace network's
# DNS server, beside slirp4netns's and pasta's DNS forwarding on the same topology, in one run.
#
#   in-process  tap_bridge (device in its own process) in gw; the guest leased by DHCP; asks
#               10.77.0.1
#   tunnel      tamrinet-gateway in gw and tap_bridge over /v1/ethernet (raw client, batch 32)
#   slirp4netns in gw, its guest on 198.18.1.0/24; asks its built-in DNS 198.18.1.3, which it
#               forwards to gw's nameserver
#   pasta       in gw, its guest 198.18.2.2/24; asks 198.18.2.3, forwarded (--dns-forward) to
#               gw's nameserver
# Every path ends at the same server: tools/dns_test_server on the test host 198.18.0.2, the only
# nameserver of gw's resolv.conf, answering bench.test with one A record (no cache anywhere).
# tools/dns_load in the guest, RUNS runs of SECS s each: one query at a time and 64 outstanding
# (a lost one, unanswered after 1 s, is replaced); median queries/s and the queries lost, then
# the ratios ours / each peer. (dnsperf keeping one query under way paces itself to a few hundred
# a second on any path of this topology, so it measures itself, not the path.)
#
# Environment: RUNS (3), SECS (5), BUILD (build), PATHS (in-process tunnel slirp4netns pasta),
# TAMRINET_NETNS_PREFIX (dnsb-: goes before every namespace and root-namespace link made here).
# Root. Removes every namespace and process it made on exit, even on failure.
set -Eeuo pipefail

cd "$(dirname "$0")/.."
REPO=$PWD
RUNS=${RUNS:-3}
SECS=${SECS:-5}
BUILD=${BUILD:-$REPO/build}
PATHS=${PATHS:-in-process tunnel slirp4netns pasta}
PREFIX=${TAMRINET_NETNS_PREFIX:-dnsb-}
export TAMRINET_NETNS_PREFIX=$PREFIX
SRV_IP=198.18.0.2
NAME=bench.test
ANSWER=198.18.0.77
TAP=tamri-guest0
PORT=8091
ADMIN_TOKEN=dns-bench-admin-token
GUEST=${PREFIX}guest GW=${PREFIX}gw SRV=${PREFIX}srv PEER_GUEST=${PREFIX}dpeer
GW_LINK=${PREFIX}tg-gw
OUTSTANDING="1 64"

# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
die() { log "dns_bench.sh: $*"; exit 1; }

EXTRA_NAMESPACES=$PEER_GUEST
bench_start dns_bench "busybox dig ip" "$BUILD/tools/tap_bridge" "$BUILD/tools/dns_test_server" \
    "$BUILD/tools/dns_load" "$BUILD/tamrinet-gateway"

declare -A QPS LOST
ROWS=""

# load NAME NS SERVER: for each count of OUTSTANDING, RUNS runs of tools/dns_load; QPS[NAME/count],
# LOST[...].
load_runs() {
    local name=$1 ns=$2 server=$3 q i out qps lost
    for q in $OUTSTANDING; do
        local rates=() losses=()
        for i in $(seq "$RUNS"); do
            out=$(timeout $((SECS + 15)) ip netns exec "$ns" "$BUILD/tools/dns_load" "$server" "$NAME" \
                  "$SECS" "$q" 2>&1) || true
            read -r _ _ _ lost _ _ _ qps <<<"$out" || true
            if ! [[ "${qps:-}" =~ ^[0-9]+$ ]]; then
                log "  $name $q outstanding, run $i FAILED: $(tail -1 <<<"$out")"
                continue
            fi
            rates+=("$qps")
            losses+=("$lost")
            log "  $name $q outstanding, run $i: $qps queries/s, $lost lost"
        done
        QPS[$name/$q]=$(median "${rates[@]:-}")
        LOST[$name/$q]=$(median "${losses[@]:-}")
        ROWS+=$(printf '%-12s %11s %12s %8s   %s' "$name" "$q" "${QPS[$name/$q]}" "${LOST[$name/$q]}" \
                "$(printf '%s ' "${rates[@]:-}")")$'\n'
    done
}

# The guest's first answer through SERVER: the path works before it is measured.
answers() { # ns server
    ip netns exec "$1" dig +short +tries=3 +time=1 "@$2" "$NAME" A 2>/dev/null | grep -qx "$ANSWER"
}

peer_guest_reset() {
    ip netns del "$PEER_GUEST" 2>/dev/null || true
    ip netns add "$PEER_GUEST"
    ip -n "$PEER_GUEST" link set lo up
}
tap_has() { ip -n "$PEER_GUEST" -4 addr show dev tap0 2>/dev/null | grep -q "inet $1/"; }

in_process_path() {
    start_bridge bridge || { log "  in-process: $FAILURE"; return 1; }
    local bridge=$BRIDGE_PID
    guest_lease || { log "  in-process: no DHCP lease"; stop_pid "$bridge"; return 1; }
    answers "$GUEST" 10.77.0.1 || { log "  in-process: no answer"; stop_pid "$bridge"; return 1; }
    load_runs in-process "$GUEST" 10.77.0.1
    stop_pid "$bridge"
}

tunnel_path() {
    printf '%s\n' "$ADMIN_TOKEN" >"$STATE/admin-token"
    start_bg gateway ip netns exec "$GW" env -u TAMRINET_TOKEN -u TAMRINET_ADMIN_TOKEN \
        "$BUILD/tamrinet-gateway" -listen "127.0.0.1:$PORT" -admin-token-file "$STATE/admin-token"
    local gateway=$LAST_PID
    wait_for 100 grep -q "listening on" "$STATE/gateway.err" || { log "  tunnel: no gateway"; stop_pid "$gateway"; return 1; }
    if ! start_bridge tunnel-bridge --websocket "ws://127.0.0.1:$PORT/v1/ethernet" --ws-client raw \
            --batch 32 --admin-token-file "$STATE/admin-token"; then
        log "  tunnel: $FAILURE"; stop_pid "$gateway"; return 1
    fi
    local bridge=$BRIDGE_PID
    if guest_lease && answers "$GUEST" 10.77.0.1; then
        load_runs tunnel "$GUEST" 10.77.0.1
    else
        log "  tunnel: no lease or no answer"
    fi
    stop_pid "$bridge"
    stop_pid "$gateway"
}

slirp_path() {
    peer_guest_reset
    start_bg slirp ip netns exec "$GW" slirp4netns --configure --mtu=1500 --cidr=198.18.1.0/24 \
        --disable-host-loopback --netns-type=path "/run/netns/$PEER_GUEST" tap0
    local peer=$LAST_PID
    if wait_for 50 tap_has 198.18.1.100 && answers "$PEER_GUEST" 198.18.1.3; then
        load_runs slirp4netns "$PEER_GUEST" 198.18.1.3
    else
        log "  slirp4netns: not up or no answer: $(tail -2 "$STATE/slirp.err")"
    fi
    stop_pid "$peer"
}

pasta_path() {
    peer_guest_reset
    start_bg pasta ip netns exec "$GW" pasta -f -q --config-net -i "$GW_LINK" -4 -a 198.18.2.2 -n 24 \
        -g 198.18.2.1 -m 1500 --dns-forward 198.18.2.3 -t none -u none -T none -U none \
        --runas 0 --netns "/run/netns/$PEER_GUEST" -I tap0
    local peer=$LAST_PID
    if wait_for 50 tap_has 198.18.2.2 && answers "$PEER_GUEST" 198.18.2.3; then
        load_runs pasta "$PEER_GUEST" 198.18.2.3
    else
        log "  pasta: not up or no answer: $(grep -v syslog "$STATE/pasta.err" | tail -2)"
    fi
    stop_pid "$peer"
}

# --- run -----------------------------------------------------------------------------------
log "== topology (prefix $PREFIX)"
topology setup
start_bg dns-server ip netns exec "$SRV" "$BUILD/tools/dns_test_server" "$SRV_IP" 53 --answer "$NAME=$ANSWER"
wait_for 50 grep -qx ready "$STATE/dns-server.out" || die "the DNS server did not start"
# The one nameserver of every path; no hosts-file shortcut for the name asked.
printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$SRV_IP" >"/etc/netns/$GW/resolv.conf"
ip netns exec "$GW" sysctl -qw net.ipv4.ping_group_range="0 2147483647"  # pasta's ICMP

for path in $PATHS; do
    log "== $path"
    case $path in
        in-process) in_process_path || true ;;
        tunnel) tunnel_path || true ;;
        slirp4netns) slirp_path || true ;;
        pasta) pasta_path || true ;;
        *) log "unknown path $path" ;;
    esac
done

echo
echo "DNS queries per second, dns_load ${SECS} s x ${RUNS} runs from the guest, one name answered by $SRV_IP (median)"
printf '%-12s %11s %12s %8s   %s\n' path outstanding queries/s lost "runs"
printf '%s' "$ROWS"
echo
echo "ratios (medians)"
for ours in in-process tunnel; do
    for peer in slirp4netns pasta; do
        for q in $OUTSTANDING; do
            printf '  %-44s %s\n' "$ours / $peer, $q outstanding" "$(ratio "${QPS[$ours/$q]:--}" "${QPS[$peer/$q]:--}")"
        done
    done
done
echo "(kernel $(uname -r), $(slirp4netns --version | head -1), passt $(dpkg-query -W -f='${Version}' passt 2>/dev/null), $(git -C "$REPO" rev-parse --short HEAD))"
