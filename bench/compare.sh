#!/usr/bin/env bash
# compare.sh - the frame path of ours beside slirp4netns and pasta, in one run, as one table.
#
# Composes the other scripts rather than measuring anything itself:
#   1. ../shared/bench/anchors.sh with CASES="slirp-1500 pasta-1500", once: the peers' rows;
#   2. bench/tunnel_bench.sh with TUNNEL_PATHS=raw-batch32, GATEWAY_IO="default 1" and that
#      anchors output: the guest in-process and through the tunnel, with the gateway's HTTP I/O
#      threads at their default and at one (Mbit/s, frames/s, CPU per frame, ping p50 to 10.77.0.1);
#   3. bench/tcp_bench.sh with the same anchors output: 4 streams beside 1 stream, each way;
#   4. bench/udp_bench.sh: 64-byte UDP datagrams each way, ours (in-process, the tunnel at both
#      thread counts) beside slirp4netns and pasta;
#   5. bench/health_bench.sh when the tree has it: GET /health, ours beside nginx;
#   6. bench/peer_ping.sh: the round trip to slirp4netns's own gateway, measured as ours is.
# Prints a table and the ratios against their targets (met / not met), and writes the same text
# between the lines <!-- compare:begin --> and <!-- compare:end --> of bench/README.md (added at
# its end when missing), with the date (UTC), the commit and the kernel.
#
# Environment: RUNS (5), SECS (5), both passed to every script; BUILD (build); README (the file
# to write, bench/README.md; README=- writes nothing); OUT_DIR (a folder that keeps the scripts'
# own outputs; by default they go to a temporary folder removed on exit); ANCHORS_SCRIPT (another
# copy of anchors.sh). Root. The scripts' progress goes to standard error as they run; a script
# that fails gives FAILED in its rows and the run goes on.
set -Eeuo pipefail

cd "$(dirname "$0")/.."
REPO=$PWD
export RUNS=${RUNS:-5} SECS=${SECS:-5}
export BUILD=${BUILD:-$REPO/build}
README=${README:-$REPO/bench/README.md}
ANCHORS_SCRIPT=${ANCHORS_SCRIPT:-$REPO/../shared/bench/anchors.sh}
BEGIN_MARK='<!-- compare:begin -->'
END_MARK='<!-- compare:end -->'

# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
die() { log "compare.sh: $*"; exit 1; }

[ "$(id -u)" = 0 ] || die "must run as root"
if [ "$README" != - ] && [ -e "$README" ] && grep -qxF "$BEGIN_MARK" "$README" &&
        ! grep -qxF "$END_MARK" "$README"; then
    die "$README has $BEGIN_MARK but no $END_MARK"
fi

# Taken before the run: the run itself rewrites the README, which is not what is measured.
COMMIT=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain --untracked-files=no -- . ':!bench/README.md' 2>/dev/null)" ]; then
    COMMIT+=-dirty
fi
STARTED=$(date -u '+%Y-%m-%d %H:%M UTC')
KERNEL=$(uname -r)

if [ -n "${OUT_DIR:-}" ]; then
    mkdir -p "$OUT_DIR"
    OUT=$OUT_DIR
else
    OUT=$(mktemp -d /tmp/compare.XXXXXX)
    trap 'rm -rf "$OUT"' EXIT
fi
trap 'exit 130' INT TERM

declare -A STATUS  # script -> "ok", "exit N" or "not run"
run_script() { # name output-file command... ; stdout to the file, stderr left visible
    local name=$1 file=$2 rc=0; shift 2
    log "== compare.sh: $name"
    "$@" >"$file" || rc=$?
    if [ "$rc" = 0 ]; then STATUS[$name]=ok; else STATUS[$name]="exit $rc"; log "== compare.sh: $name exited with $rc"; fi
}

# --- runs ----------------------------------------------------------------------------------
PEER_ENV=(PEERS=0)
if [ -r "$ANCHORS_SCRIPT" ]; then
    run_script anchors.sh "$OUT/anchors.txt" env CASES="slirp-1500 pasta-1500" bash "$ANCHORS_SCRIPT"
    # The others read the peers from this output; with no peer rows in it they leave them out.
    if grep -qE '^(slirp|pasta)-1500 +up ' "$OUT/anchors.txt"; then
        PEER_ENV=(ANCHORS_OUTPUT="$OUT/anchors.txt")
    fi
else
    STATUS[anchors.sh]="not run"
    log "== compare.sh: no $ANCHORS_SCRIPT: the peers' rows are not run"
fi
run_script tunnel_bench.sh "$OUT/tunnel.txt" env "${PEER_ENV[@]}" TUNNEL_PATHS=raw-batch32 \
    GATEWAY_IO="default 1" bench/tunnel_bench.sh
run_script tcp_bench.sh "$OUT/tcp.txt" env "${PEER_ENV[@]}" bench/tcp_bench.sh
run_script udp_bench.sh "$OUT/udp.txt" bench/udp_bench.sh
if [ -f bench/health_bench.sh ]; then
    run_script health_bench.sh "$OUT/health.txt" env DURATION="$SECS" BINARY="$BUILD/tamrinet-gateway" bash bench/health_bench.sh
else
    STATUS[health_bench.sh]="not run"
fi
run_script peer_ping.sh "$OUT/peer_ping.txt" bench/peer_ping.sh
touch "$OUT/anchors.txt" "$OUT/tunnel.txt" "$OUT/tcp.txt" "$OUT/udp.txt" "$OUT/health.txt" "$OUT/peer_ping.txt"

# --- the scripts' final tables -> V[key] ---------------------------------------------------
declare -A V
load() { # lines "key value" on stdin
    local key value
    while read -r key value; do V[$key]=$value; done
}
# tunnel_bench.sh: "path test Mbit/s min max frames/s MB/s netCPUs/GB netCPUus/fr bridgeCPUs/GB",
# then after "round trip ...": "  path p50 p99 answered". A FAILED row has no other figures.
load < <(awk '
    /^round trip/ { ping = 1; next }
    /^ratios/ { ping = 0 }
    !ping && ($1 == "in-process" || $1 ~ /^raw-batch32(-io1)?$/) && ($2 == "up" || $2 == "down") && $3 ~ /^[0-9.]+$/ {
        print $1 "/" $2 "/mbit", $3; print $1 "/" $2 "/fps", $6; print $1 "/" $2 "/cpufr", $9 }
    ping && ($1 == "in-process" || $1 ~ /^raw-batch32(-io1)?$/) && $2 ~ /^[0-9.]+$/ { print $1 "/ping", $2 }
' "$OUT/tunnel.txt")
# udp_bench.sh: "path test datagrams/s lost% netCPUus/dgram".
load < <(awk '$2 ~ /^(up|down)$/ && $3 ~ /^[0-9.]+$/ { print "udp/" $1 "/" $2, $3; print "udp/" $1 "/" $2 "/loss", $4; print "udp/" $1 "/" $2 "/cpu", $5 }' "$OUT/udp.txt")
# tcp_bench.sh: "case test median min max cpuPerGB"; ours is the case userspace.
load < <(awk '$1 == "userspace" && $2 ~ /^(up|down)(-P4)?$/ && $3 ~ /^[0-9.]+$/ { print "tcp/" $2, $3 }' "$OUT/tcp.txt")
# anchors.sh: "case test median min max peerCPU machCPU crashes" and the probes
# "ping CASE   ok, rtt MIN/AVG/MAX ms".
load < <(awk '
    ($1 == "slirp-1500" || $1 == "pasta-1500") && $2 ~ /^(up|down|up-P4)$/ && $3 ~ /^[0-9.]+$/ { print $1 "/" $2 "/mbit", $3 }
    $1 == "ping" && ($2 == "slirp-1500" || $2 == "pasta-1500") && /ok, rtt/ {
        r = $0; sub(/.*rtt /, "", r); split(r, v, "/"); print $2 "/ping", v[2] }
' "$OUT/anchors.txt")
# peer_ping.sh: "slirp-1500 gateway-ping P50 P99 ANSWERED".
load < <(awk '$1 == "slirp-1500" && $2 == "gateway-ping" && $3 ~ /^[0-9.]+$/ { print "slirp-1500/gwping", $3 }' "$OUT/peer_ping.txt")
# health_bench.sh: "ours / nginx: RATIO", and the rows "| ours | requests/s | ...".
load < <(awk -F'|' '
    /^ours \/ nginx:/ { r = $0; sub(/.*: */, "", r); print "health/ratio", r }
    $2 ~ /^ *(ours|nginx) *$/ { gsub(/ /, "", $2); gsub(/ /, "", $3); print "health/" $2, $3 }
' "$OUT/health.txt")

fig() { # key -> the figure, or FAILED / not run after the script that gives it
    local key=$1 script=$2
    if [ -n "${V[$key]:-}" ] && [ "${V[$key]}" != - ]; then echo "${V[$key]}"
    elif [ "${STATUS[$script]:-}" = "not run" ]; then echo "not run"
    else echo FAILED; fi
}
# A ratio against its target: "value | target | met or not met".
judge() { # label value op(ge|le) target-figure target-text
    local verdict
    verdict=$(awk -v v="$2" -v op="$3" -v t="$4" 'BEGIN{
        if (v !~ /^[0-9.]+$/ || t !~ /^[0-9.]+$/) { print "not met (no figure)"; exit }
        print ((op == "ge" ? v + 0 >= t + 0 : v + 0 <= t + 0) ? "met" : "not met") }')
    printf '| %s | %s | %s | %s |\n' "$1" "$2" "$5" "$verdict"
}

# --- the report ----------------------------------------------------------------------------
report() {
    local t
    echo "One run of \`bench/compare.sh\`, $STARTED, commit $COMMIT, kernel $KERNEL, RUNS=$RUNS SECS=$SECS"
    echo "(medians; anchors.sh ${STATUS[anchors.sh]}, tunnel_bench.sh ${STATUS[tunnel_bench.sh]}, tcp_bench.sh ${STATUS[tcp_bench.sh]}, udp_bench.sh ${STATUS[udp_bench.sh]}, health_bench.sh ${STATUS[health_bench.sh]}, peer_ping.sh ${STATUS[peer_ping.sh]}):"
    echo
    echo "| path | up Mbit/s | down Mbit/s | frames/s up / down | network CPU µs per frame up / down | 4 streams Mbit/s up / down | ping p50, ms |"
    echo "|---|---|---|---|---|---|---|"
    local name fours
    for t in in-process raw-batch32 raw-batch32-io1; do
        name="userspace network, in-process"
        fours="$(fig tcp/up-P4 tcp_bench.sh) / $(fig tcp/down-P4 tcp_bench.sh)"
        case $t in
            raw-batch32) name="tunnel raw-batch32"; fours=- ;;
            raw-batch32-io1) name="tunnel raw-batch32, one HTTP I/O thread"; fours=- ;;
        esac
        printf '| %s | %s | %s | %s / %s | %s / %s | %s | %s |\n' "$name" \
            "$(fig "$t/up/mbit" tunnel_bench.sh)" "$(fig "$t/down/mbit" tunnel_bench.sh)" \
            "$(fig "$t/up/fps" tunnel_bench.sh)" "$(fig "$t/down/fps" tunnel_bench.sh)" \
            "$(fig "$t/up/cpufr" tunnel_bench.sh)" "$(fig "$t/down/cpufr" tunnel_bench.sh)" \
            "$fours" "$(fig "$t/ping" tunnel_bench.sh)"
    done
    for t in slirp-1500 pasta-1500; do
        name="slirp4netns, MTU 1500"
        [ "$t" = slirp-1500 ] || name="pasta, MTU 1500"
        gwping=-
        [ "$t" != slirp-1500 ] || gwping="$(fig slirp-1500/gwping peer_ping.sh) to its gateway (200, p50); "
        printf '| %s | %s | %s | - | - | %s / - | %s%s to 198.18.0.2 (3, average) |\n' "$name" \
            "$(fig "$t/up/mbit" anchors.sh)" "$(fig "$t/down/mbit" anchors.sh)" \
            "$(fig "$t/up-P4/mbit" anchors.sh)" "${gwping#-}" "$(fig "$t/ping" anchors.sh)"
    done
    echo
    echo "Ours: the bridge counts the frames through the guest's TAP (before it joins segments for the"
    echo "guest); CPU is the network's process (the in-process bridge, or the gateway for the tunnel)."
    echo "4 streams: tcp_bench.sh's userspace case (the in-process bridge); anchors.sh runs no 4-stream"
    echo "download. Pings: ours from the guest to its gateway 10.77.0.1"
    echo "(200, p50); slirp4netns's the same way to its own gateway 198.18.1.2 (peer_ping.sh), and"
    echo "both peers' through the peer to the test host from anchors.sh's probe (3, average). The tunnel"
    echo "rows: the gateway with its HTTP I/O threads at their default (one per core it may use) and at"
    echo "one, on the same cores."
    echo
    echo "UDP, 64-byte datagrams as fast as iperf3 sends them (udp_bench.sh): datagrams/s that arrived,"
    echo "the share lost, and the network's CPU per datagram:"
    echo
    echo "| path | up datagrams/s | up lost | down datagrams/s | down lost | network CPU µs per datagram up / down |"
    echo "|---|---|---|---|---|---|"
    local cpu
    for t in in-process tunnel tunnel-io1 slirp4netns pasta; do
        cpu="$(fig "udp/$t/up/cpu" udp_bench.sh) / $(fig "udp/$t/down/cpu" udp_bench.sh)"
        case $t in slirp4netns | pasta) cpu=- ;; esac  # a peer's CPU is not measured
        printf '| %s | %s | %s %% | %s | %s %% | %s |\n' "$t" \
            "$(fig "udp/$t/up" udp_bench.sh)" "$(fig "udp/$t/up/loss" udp_bench.sh)" \
            "$(fig "udp/$t/down" udp_bench.sh)" "$(fig "udp/$t/down/loss" udp_bench.sh)" "$cpu"
    done
    echo
    echo "| ratio | value | target | |"
    echo "|---|---|---|---|"
    for t in up down; do
        judge "in-process / slirp4netns, $t" "$(ratio "$(fig in-process/$t/mbit tunnel_bench.sh)" "$(fig slirp-1500/$t/mbit anchors.sh)")" ge 2 "≥ 2"
    done
    for t in up down; do
        judge "in-process / pasta, $t" "$(ratio "$(fig in-process/$t/mbit tunnel_bench.sh)" "$(fig pasta-1500/$t/mbit anchors.sh)")" ge 1 "≥ 1"
    done
    for t in up down; do
        judge "tunnel / in-process, $t" "$(ratio "$(fig raw-batch32/$t/mbit tunnel_bench.sh)" "$(fig in-process/$t/mbit tunnel_bench.sh)")" ge 0.9 "≥ 0.9"
    done
    for t in up down; do
        judge "gateway CPU per frame on the tunnel, $t (µs)" "$(fig raw-batch32/$t/cpufr tunnel_bench.sh)" le 1.2 "≤ 1.2"
    done
    for t in up down; do
        judge "UDP 64-byte datagrams/s, tunnel / pasta, $t" "$(ratio "$(fig udp/tunnel/$t udp_bench.sh)" "$(fig udp/pasta/$t udp_bench.sh)")" ge 1 "≥ 1"
        judge "UDP 64-byte share lost, tunnel, $t (%), against pasta's" "$(fig udp/tunnel/$t/loss udp_bench.sh)" le "$(fig udp/pasta/$t/loss udp_bench.sh)" "≤ $(fig udp/pasta/$t/loss udp_bench.sh)"
    done
    local ours slirp
    ours=$(fig raw-batch32/ping tunnel_bench.sh) slirp=$(fig slirp-1500/gwping peer_ping.sh)
    judge "tunnel ping p50 to the gateway (ms), against slirp4netns's" "$ours" le "$slirp" "≤ $slirp"
    local health
    health=$(fig health/ratio health_bench.sh)
    [ "$health" != FAILED ] || health=$(ratio "${V[health/ours]:-}" "${V[health/nginx]:-}")
    [ "$health" != - ] || health=FAILED
    judge "/health requests/s, ours / nginx" "$health" ge 1.0 "≥ 1.0"
}

report >"$OUT/report.md"
echo
cat "$OUT/report.md"

# --- the README's section ------------------------------------------------------------------
[ "$README" != - ] || exit 0
if [ ! -e "$README" ] || ! grep -qxF "$BEGIN_MARK" "$README"; then
    printf '\n%s\n%s\n' "$BEGIN_MARK" "$END_MARK" >>"$README"
fi
NEW=$(mktemp /tmp/compare-readme.XXXXXX)
awk -v begin="$BEGIN_MARK" -v end="$END_MARK" -v report="$OUT/report.md" '
    $0 == begin { print; while ((getline line < report) > 0) print line; skip = 1; next }
    $0 == end { skip = 0 }
    !skip
' "$README" >"$NEW"
cat "$NEW" >"$README"
rm -f "$NEW"
log "compare.sh: wrote the figures into $README"
