# Helpers shared by the benchmark scripts; sourced after the caller has set STATE, PIDS=(),
# RUNS and SECS (and, for run_anchors, ANCHORS_OUTPUT). STOP_WAIT: tenths of a second a stopped
# process gets before SIGKILL.

log() { printf '%s\n' "$*" >&2; }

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
topology() { python3 -c "import sys; sys.path.insert(0, 'tests/e2e'); import topology; topology.$1()"; }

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
