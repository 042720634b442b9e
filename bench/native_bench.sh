#!/usr/bin/env bash
# native_bench.sh - a real Linux guest through the gateway's native backend (its packets routed by
# the host's kernel through a TUN device), beside the userspace backend and the kernel's own path,
# in one run.
#
#   native     tamrinet-gateway -backend native -tap tn0 in gw, tap_bridge --websocket --batch 32
#              (the raw client); once tn0 appears it gets 10.77.0.1/24 and gw's kernel forwards
#              between it and the test host, which routes 10.77.0.0/24 back through gw
#   userspace  the same program with its default backend and the same bridge (tunnel_bench.sh's
#              raw-batch32)
#   kernel     a second guest namespace with a veth to gw, routed by the kernel: the ceiling
# All reach iperf3 -s on the test host 198.18.0.2 (tests/e2e/harness/topology.py; no route out). Each path:
# the median of 20 pings from the guest to its gateway (10.77.0.1: on the native path tn0's
# address, answered by gw's kernel; on the userspace path the gateway's own network; 198.18.3.1
# for the kernel's guest); iperf3 up (guest -> host) and down (-R),
# RUNS runs of SECS s: median, least and greatest Mbit/s, and for the gateway paths the CPU of the
# gateway process in s per GB of iperf3 payload (/proc/<pid>/stat). Then the ratios native /
# kernel and native / userspace each way.
#
# Environment: RUNS (3), SECS (5), BUILD (build), TAMRINET_NETNS_PREFIX (t10b-: goes before every
# namespace and root-namespace link made here), PATHS (default "kernel userspace native").
# Root. A path that does not work is reported as FAILED with its reason, and the run goes on.
# Removes every namespace and stops every process it made on exit, even on failure.
set -Eeuo pipefail

cd "$(dirname "$0")/.."
REPO=$PWD
RUNS=${RUNS:-3}
SECS=${SECS:-5}
BUILD=${BUILD:-$REPO/build}
PREFIX=${TAMRINET_NETNS_PREFIX:-t10b-}
export TAMRINET_NETNS_PREFIX=$PREFIX
PATHS=${PATHS:-kernel userspace native}
SRV_IP=198.18.0.2
TUN=tn0  # made by the gateway inside gw
GUEST_NETWORK=10.77.0.0/24
GATEWAY_IP=10.77.0.1
TUN_ADDRESS=$GATEWAY_IP/24
USERSPACE_PORT=8086 NATIVE_PORT=8088  # on gw's own loopback
TAP=tamri-guest0
GUEST=${PREFIX}guest GW=${PREFIX}gw SRV=${PREFIX}srv KGUEST=${PREFIX}kguest
KLINK_GUEST=${PREFIX}kv-g KLINK_GW=${PREFIX}kv-w
HZ=$(getconf CLK_TCK)
TESTS="up down"

# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
STOP_WAIT=150  # the gateway closes its tunnel first
die() { log "native_bench.sh: $*"; exit 1; }

EXTRA_NAMESPACES=$KGUEST
bench_start native_bench "iperf3 busybox ping python3 ip curl" "$BUILD/tools/tap_bridge" "$BUILD/tamrinet-gateway"
for path in $PATHS; do
    case $path in kernel|userspace|native) ;; *) die "unknown path $path" ;; esac
done

# --- measurement (measure and ping_rtt: bench_lib.sh) --------------------------------------
ROW_FORMAT='%-10s %-5s %8s %7s %7s %14s'
row_failed() { # path reason
    local test
    for test in $TESTS; do
        MEDIAN[$1/$test]=FAILED
        TABLE+=$(printf '%-10s %-5s %8s  %s' "$1" "$test" FAILED "$2")$'\n'
    done
    RTT[$1]=FAILED
}

# --- paths ---------------------------------------------------------------------------------
start_gateway() { # name port args...; its pid in GATEWAY_PID, or fails with FAILURE
    local name=$1 port=$2; shift 2
    start_bg "$name" ip netns exec "$GW" "$BUILD/tamrinet-gateway" -listen "127.0.0.1:$port" \
        -admin-token-file "$STATE/admin-token" -max-session-bytes 0 "$@"
    GATEWAY_PID=$LAST_PID
    wait_for 100 grep -q "listening on" "$STATE/$name.err" && return 0
    FAILURE="the gateway did not start: $(tail -1 "$STATE/$name.err")"
    stop_pid "$GATEWAY_PID"
    return 1
}

# The host side of the native backend, done for each connection since tn0 comes with it.
configure_tun() {
    wait_for 100 ip -n "$GW" link show "$TUN" || { FAILURE="$TUN did not appear in $GW"; return 1; }
    if ! ip -n "$GW" addr add "$TUN_ADDRESS" dev "$TUN" || ! ip -n "$GW" link set "$TUN" up; then
        FAILURE="could not configure $TUN"
        return 1
    fi
}

# The relay's 503 carries its reason to the bridge only as a status; -prepare-adapter says why.
adapter_failure() {
    local out
    out=$(ip netns exec "$GW" "$BUILD/tamrinet-gateway" -prepare-adapter -backend native -tap "$TUN" 2>&1 | tail -1) || true
    case $out in *"Error creating interface"*) printf ' (%s)' "${out#* * }" ;; esac
}

gateway_path() { # path port gateway-args...
    local path=$1 port=$2; shift 2
    if ! start_gateway "gateway-$path" "$port" "$@"; then
        log "  $path: $FAILURE"
        row_failed "$path" "$FAILURE"
        return
    fi
    local gateway=$GATEWAY_PID
    if ! start_bridge "bridge-$path" --websocket "ws://127.0.0.1:$port/v1/ethernet" \
            --admin-token-file "$STATE/admin-token" --ws-client raw --batch 32; then
        [ "$path" != native ] || FAILURE+=$(adapter_failure)
        log "  $path: $FAILURE"
        row_failed "$path" "$FAILURE"
        stop_pid "$gateway"
        return
    fi
    local bridge=$BRIDGE_PID
    if [ "$path" = native ] && ! configure_tun; then
        log "  $path: $FAILURE"
        row_failed "$path" "$FAILURE"
    elif ! guest_lease; then
        log "  $path: no DHCP lease"
        row_failed "$path" "no DHCP lease"
    else
        ping_rtt "$path" "$GUEST" "$GATEWAY_IP"
        measure "$path" "$GUEST" "$gateway"
    fi
    stop_pid "$bridge"
    wait_slot_free "$port" || log "  $path: the VM slot was still taken 15 s after the bridge stopped"
    stop_pid "$gateway"
}

kernel_path() {
    kernel_guest "$KGUEST" "$KLINK_GUEST" "$KLINK_GW"
    ping_rtt kernel "$KGUEST" 198.18.3.1
    measure kernel "$KGUEST" ""
}

# --- run -----------------------------------------------------------------------------------
log "== topology (prefix $PREFIX)"
topology setup
ip netns exec "$GW" sysctl -qw net.ipv4.ip_forward=1
ip -n "$SRV" route add "$GUEST_NETWORK" via 198.18.0.1
python3 -c 'import secrets; print(secrets.token_urlsafe(32))' >"$STATE/admin-token"
start_bg iperf3-srv ip netns exec "$SRV" iperf3 -s -B "$SRV_IP" --idle-timeout $((SECS + 30))
wait_for 50 sh -c "ip netns exec '$SRV' ss -Htln 'sport = :5201' | grep -q LISTEN" || die "iperf3 server did not start"

for path in $PATHS; do
    log "== $path"
    case $path in
        kernel) kernel_path ;;
        userspace) gateway_path userspace "$USERSPACE_PORT" ;;
        native) gateway_path native "$NATIVE_PORT" -backend native -tap "$TUN" ;;
    esac
done

echo
echo "TCP through the native backend, the userspace backend and the kernel, iperf3 ${SECS} s x ${RUNS} runs,"
echo "guest <-> ${SRV_IP} (Mbit/s, medians; gateway CPU: s of the gateway process per GB of payload)"
printf '%-10s %-5s %8s %7s %7s %14s\n' path test Mbit/s min max gatewayCPUs/GB
printf '%s' "$TABLE"
echo
echo "round trip from the guest to its gateway ($GATEWAY_IP; the kernel's guest: 198.18.3.1), median of 20 pings (ms)"
for path in $PATHS; do printf '  %-10s %s\n' "$path" "${RTT[$path]:-FAILED}"; done
echo
echo "ratios (medians)"
for test in $TESTS; do
    for other in kernel userspace; do
        case " $PATHS " in *" native "*) ;; *) continue ;; esac
        case " $PATHS " in *" $other "*) ;; *) continue ;; esac
        printf '  %-28s %s\n' "native / $other, $test" "$(ratio "${MEDIAN[native/$test]}" "${MEDIAN[$other/$test]}")"
    done
done
echo "(kernel $(uname -r), $(iperf3 --version | head -1 | cut -d' ' -f1-2), $(git -C "$REPO" rev-parse --short HEAD))"
