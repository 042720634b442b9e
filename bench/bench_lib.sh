# Helpers shared by the benchmark scripts. The caller sets PREFIX, RUNS and SECS (and, for
# run_anchors, ANCHORS_OUTPUT; for the guest helpers BUILD, REPO, GW, GUEST, SRV and TAP), sources
# this file and calls bench_start, which makes STATE and PIDS. STOP_WAIT: tenths of a second a
# stopped process gets before SIGKILL.

log() { printf '%s\n' "$*" >&2; }

# The start of a benchmark in namespaces: as root, with its programs and tools there, alone with
# its prefix (the lock holds file descriptor 9). On exit it stops the processes in PIDS, removes
# the namespaces in EXTRA_NAMESPACES and the topology's, and STATE. The caller defines die.
bench_start() { # name "tools" program...
    local name=$1 tools=$2 program tool
    shift 2
    [ "$(id -u)" = 0 ] || die "must run as root"
    for program in "$@"; do
        [ -x "$program" ] || die "no $program: build first (scripts/build.sh test)"
    done
    for tool in $tools; do
        command -v "$tool" >/dev/null || die "missing $tool: scripts/install-deps.sh test installs it"
    done
    exec 9>"/run/$name.$PREFIX.lock"
    flock -n 9 || die "another $name.sh runs with the prefix $PREFIX"
    PIDS=()
    STATE=$(mktemp -d "/tmp/$name.XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}
bench_cleanup() {
    local pid ns
    for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
    for ns in ${EXTRA_NAMESPACES:-}; do ip netns del "$ns" 2>/dev/null || true; done
    topology teardown || true
    rm -rf "$STATE"
}

# --- processes: only ours, by process id ----------------------------------------------------
gone() { [ ! -r "/proc/$1/stat" ] || [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" = Z ]; }
stop_pid() { # a child of this shell; reaped and forgotten, so its id is never signalled again
    local pid=$1 i left=()
    if kill "$pid" 2>/dev/null; then
        for i in $(seq "${STOP_WAIT:-50}"); do gone "$pid" && break; sleep 0.1; done
        gone "$pid" || kill -9 "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    for i in "${PIDS[@]}"; do [ "$i" = "$pid" ] || left+=("$i"); done
    PIDS=("${left[@]}")
}
start_bg() { # name cmd... ; its pid in $LAST_PID
    local name=$1; shift
    "$@" >"$STATE/$name.out" 2>"$STATE/$name.err" 9>&- &
    LAST_PID=$!
    PIDS+=("$LAST_PID")
}
wait_for() { # tries cmd...
    local n=$1 i; shift
    for i in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
topology() { python3 -c "import sys; sys.path.insert(0, 'tests/e2e'); from harness import topology; topology.$1()"; }

# The peers, measured in this same run by the shared anchors script (its own namespaces, anc-*),
# unless a saved output is given or PEERS=0.
run_anchors() {
    local script=${ANCHORS_SCRIPT:-$REPO/../shared/bench/anchors.sh}
    [ -z "$ANCHORS_OUTPUT" ] && [ "${PEERS:-1}" = 1 ] && [ -r "$script" ] || return 0
    log "peers: running $script (slirp4netns and pasta at MTU 1500, $RUNS x $SECS s)"
    ANCHORS_OUTPUT=$STATE/anchors.txt
    if ! RUNS=$RUNS SECS=$SECS CASES="slirp-1500 pasta-1500" bash "$script" \
            >"$ANCHORS_OUTPUT" 2>"$STATE/anchors.err" 9>&-; then
        log "anchors.sh failed: $(tail -3 "$STATE/anchors.err")"
    fi
}

# --- measurement ---------------------------------------------------------------------------
ticks() { [ -n "$1" ] && [ -r "/proc/$1/stat" ] && sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}' || echo 0; }
# A row without one successful run gives "-" (grep finding nothing must not end the script).
median() { printf '%s\n' "$@" | { grep -E '^[0-9.]+$' || true; } | sort -n |
    awk '{v[NR]=$1} END{ if (NR==0) print "-"; else print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2) }'; }
# iperf3 -J on stdin -> "MBITS BYTES", or "FAILED <reason>"
iperf_result() {
    python3 -c '
import json, sys
text = sys.stdin.read()
try:
    r = json.loads(text)
except ValueError:
    print("FAILED", (text.strip().splitlines() or ["no output"])[-1]); sys.exit()
if r.get("error"):
    print("FAILED", r["error"]); sys.exit()
s = r["end"]["sum_received"]
print(round(s["bits_per_second"] / 1e6), s["bytes"])'
}
ratio() { # a b -> a/b with two decimals, or "-"
    awk -v a="$1" -v b="$2" 'BEGIN{ if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "-" }'
}

# --- guests ----------------------------------------------------------------------------------
# Starts tap_bridge in gw with its arguments; its pid in BRIDGE_PID once it is ready, or fails
# with the bridge's last words in FAILURE.
start_bridge() { # name args...
    local name=$1; shift
    start_bg "$name" ip netns exec "$GW" "$BUILD/tools/tap_bridge" --tap "$TAP" --netns "$GUEST" "$@"
    BRIDGE_PID=$LAST_PID
    local i
    for i in $(seq 300); do
        grep -qx ready "$STATE/$name.out" 2>/dev/null && return 0
        gone "$BRIDGE_PID" && break
        sleep 0.1
    done
    FAILURE=$( (grep -h '^tap_bridge:' "$STATE/$name.err" || tail -1 "$STATE/$name.err") 2>/dev/null | tail -1)
    [ -n "$FAILURE" ] || FAILURE="the bridge was not ready in 30 s"
    stop_pid "$BRIDGE_PID"
    return 1
}
guest_lease() { # the guest's TAP up and configured by DHCP
    ip -n "$GUEST" link set "$TAP" up
    ip netns exec "$GUEST" busybox udhcpc -i "$TAP" -f -q -n -t 5 -T 2 \
        -s "$REPO/tests/e2e/peers/udhcpc_script.sh" >/dev/null 2>&1
}
# Until the gateway on gw's loopback port has its VM slot free again (up to 15 s).
wait_slot_free() { # port
    wait_for 150 sh -c "[ \"\$(ip netns exec '$GW' curl -sS --max-time 3 http://127.0.0.1:$1/health | grep -o '\"active\":[a-z]*')\" = '\"active\":false' ]"
}
# The kernel's own path on the same topology: a namespace with a veth to gw (198.18.3.2 on its
# side, 198.18.3.1 on gw's), routed by gw's kernel to the test host and back.
kernel_guest() { # namespace link-in-it link-in-gw
    ip netns add "$1"
    ip -n "$1" link set lo up
    ip link add "$2" type veth peer name "$3"
    ip link set "$2" netns "$1"
    ip link set "$3" netns "$GW"
    ip -n "$GW" addr add 198.18.3.1/24 dev "$3"
    ip -n "$1" addr add 198.18.3.2/24 dev "$2"
    ip -n "$GW" link set "$3" up
    ip -n "$1" link set "$2" up
    ip -n "$1" route add 198.18.0.0/24 via 198.18.3.1
    ip -n "$SRV" route add 198.18.3.0/24 via 198.18.0.1
    ip netns exec "$GW" sysctl -qw net.ipv4.ip_forward=1
}

# --- iperf3 from a namespace to the test host ----------------------------------------------
# measure NAME NS PID: for each test of TESTS (up, down, up-P4, down-P4), RUNS runs of SECS s;
# MEDIAN[NAME/test] and a TABLE row in ROW_FORMAT (name, test, median, least and greatest
# Mbit/s, median CPU seconds per GB of process PID, "" for none). ping_rtt NAME NS ADDRESS:
# RTT[NAME], the median of 20 pings.
declare -A MEDIAN RTT
TABLE=""
ROW_FORMAT='%-12s %-8s %9s %9s %9s %11s'  # a caller may set its own after sourcing
measure() {
    local name=$1 ns=$2 pid=$3 test args i out t0 t1 mbits bytes
    for test in $TESTS; do
        case $test in up) args="" ;; down) args="-R" ;; up-P4) args="-P 4" ;; down-P4) args="-R -P 4" ;; esac
        local speeds=() cpus=()
        for i in $(seq "$RUNS"); do
            t0=$(ticks "$pid")
            local perfPid=""
            if [ -n "${PERF_DIR:-}" ] && [ -n "$pid" ] && [ "$i" = 1 ]; then
                perf record -q -g -e cpu-clock -F 1999 -p "$pid" -o "$PERF_DIR/$name-$test.data" \
                    -- sleep "$SECS" >/dev/null 2>&1 &
                perfPid=$!
            fi
            # shellcheck disable=SC2086
            out=$(timeout $((SECS + 20)) ip netns exec "$ns" iperf3 -c "$SRV_IP" -t "$SECS" -J \
                  --connect-timeout 3000 $args 2>&1) || true
            t1=$(ticks "$pid")
            [ -z "$perfPid" ] || wait "$perfPid" || true
            out=$(iperf_result <<<"$out")
            read -r mbits bytes <<<"$out"
            if [ "$mbits" = FAILED ]; then
                log "  $name $test run $i FAILED: ${out#FAILED }"
                continue
            fi
            speeds+=("$mbits")
            [ -z "$pid" ] || cpus+=("$(awk -v d=$((t1 - t0)) -v hz="$HZ" -v b="$bytes" 'BEGIN{printf "%.2f", d / hz / (b / 1e9)}')")
            log "  $name $test run $i: $mbits Mbit/s"
        done
        MEDIAN[$name/$test]=$(median "${speeds[@]:-}")
        [ ${#speeds[@]} -gt 0 ] || MEDIAN[$name/$test]=FAILED
        # shellcheck disable=SC2059
        TABLE+=$(printf "$ROW_FORMAT" "$name" "$test" "${MEDIAN[$name/$test]}" \
                 "$(printf '%s\n' "${speeds[@]:-}" | sort -n | head -1)" \
                 "$(printf '%s\n' "${speeds[@]:-}" | sort -n | tail -1)" "$(median "${cpus[@]:-}")")$'\n'
    done
}
ping_rtt() {
    local times
    times=$(ip netns exec "$2" ping -n -c 20 -i 0.05 -W 1 "$3" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p') || true
    # shellcheck disable=SC2086
    RTT[$1]=$(median $times)
    [ "${RTT[$1]}" != - ] || RTT[$1]=FAILED
    log "  $1 ping $3: ${RTT[$1]} ms"
}

# --- the gateway in gw -------------------------------------------------------------------------
# Starts build/tamrinet-gateway in gw on 127.0.0.1:PORT with no byte quota (a run moves more than
# the default) and the admin token in $STATE/admin-token; its pid in GATEWAY_PID once it listens.
# IO is "default" (one HTTP I/O thread per core it may use) or a count N: the gateway then starts
# on N of this script's cores, which sets its thread count, and is let onto all of them at once,
# so both settings run on the same cores.
start_gateway() { # name port io
    local name=$1 port=$2 io=$3 cores first
    [ -s "$STATE/admin-token" ] || python3 -c 'import secrets; print(secrets.token_urlsafe(32))' >"$STATE/admin-token"
    cores=$(taskset -pc $$ | sed 's/.*: *//')
    local pin=()
    if [ "$io" != default ]; then
        first=$(python3 -c '
import sys
cores = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cores += range(int(a), int(b or a) + 1)
print(",".join(map(str, cores[:int(sys.argv[2])])))' "$cores" "$io")
        pin=(taskset -c "$first")
    fi
    start_bg "$name" "${pin[@]}" ip netns exec "$GW" "$BUILD/tamrinet-gateway" -listen "127.0.0.1:$port" \
        -admin-token-file "$STATE/admin-token" -max-session-bytes 0
    GATEWAY_PID=$LAST_PID
    wait_for 100 grep -q "listening on" "$STATE/$name.err" || return 1
    # Every thread it made, onto every core of ours.
    [ "$io" = default ] || taskset -a -pc "$cores" "$GATEWAY_PID" >/dev/null
}
