#!/usr/bin/env bash
# GET /health over TLS on loopback with h2load, HTTP/2 and HTTP/1.1 (h2load --h1) against one
# gateway in one run: requests per second, mean and p99 latency (from h2load's per-request log),
# and the ratio h2 / HTTP/1.1. Bounded: N requests (default 20000) over C connections (default 10),
# M requests at once per connection (default 10: HTTP/2 streams; HTTP/1.1 is measured both with one
# request at a time and with M pipelined), RUNS runs of each (default 3, median shown). A request
# whose status is not 200 counts as failed.
#   bench/h2_bench.sh            N=50000 C=10 M=10 RUNS=3 bench/h2_bench.sh
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
cd "$REPO"
N=${N:-20000}
C=${C:-10}
M=${M:-10}
RUNS=${RUNS:-3}
BINARY=${BINARY:-build/tamrinet-gateway}
STATE=$(mktemp -d)
PIDS=()
# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  rm -rf "$STATE"
}
trap cleanup EXIT

command -v h2load >/dev/null || { log "h2load missing (Debian: nghttp2-client)"; exit 1; }
[ -x "$BINARY" ] || { log "no $BINARY: run scripts/build.sh first"; exit 1; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$STATE/key.pem" -out "$STATE/cert.pem" >/dev/null 2>&1
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_bg gateway "$BINARY" -listen "127.0.0.1:$PORT" -admin-token bench-admin \
  -tls-cert "$STATE/cert.pem" -tls-key "$STATE/key.pem"
GATEWAY=$LAST_PID
wait_for 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT" || { log "gateway did not start"; exit 1; }

# One h2load run: "<req/s> <mean ms> <p99 ms> <failed>" on standard output.
run_h2load() {
  local name=$1; shift
  local out=$STATE/$name.out logf=$STATE/$name.log
  rm -f "$logf"
  timeout 300 h2load -n "$N" -c "$C" "$@" --log-file="$logf" "https://127.0.0.1:$PORT/health" >"$out" 2>&1 || true
  local rps failed
  rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$out")
  failed=$(sed -n 's/.* \([0-9]*\) failed,.*/\1/p' "$out" | head -1)
  if [ -z "$rps" ] || [ ! -s "$logf" ]; then
    log "$name: h2load failed: $(tail -3 "$out")"
    echo "- - - -"
    return
  fi
  local not200
  not200=$(awk -F'\t' '$2 != 200' "$logf" | wc -l)
  awk -F'\t' '{print $3 / 1000}' "$logf" | sort -n | awk -v rps="$rps" -v failed="$((${failed:-0} + not200))" '
    { v[NR] = $1; sum += $1 }
    END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%s %.3f %.3f %s\n", rps, sum / NR, v[i], failed }'
}

declare -A RPS MEAN P99 FAILED
for proto in h2 h1 h1p; do
  rps=() mean=() p99=() failed=0
  for run in $(seq "$RUNS"); do
    if [ "$proto" = h2 ]; then
      read -r r m p f < <(run_h2load "h2-$run" -m "$M")
    elif [ "$proto" = h1 ]; then
      read -r r m p f < <(run_h2load "h1-$run" --h1)
    else
      read -r r m p f < <(run_h2load "h1p-$run" --h1 -m "$M")
    fi
    rps+=("$r") mean+=("$m") p99+=("$p")
    [ "$f" = 0 ] || failed=$((failed + 1))
  done
  RPS[$proto]=$(median "${rps[@]}")
  MEAN[$proto]=$(median "${mean[@]}")
  P99[$proto]=$(median "${p99[@]}")
  FAILED[$proto]=$failed
done
cpu=$(ticks "$GATEWAY")

echo "GET /health over TLS on loopback: $N requests, $C connections, median of $RUNS runs"
echo
echo "| protocol | requests/s | mean latency | p99 latency | runs with failed requests |"
echo "|---|---|---|---|---|"
echo "| HTTP/2 ($M streams per connection) | ${RPS[h2]} | ${MEAN[h2]} ms | ${P99[h2]} ms | ${FAILED[h2]} |"
echo "| HTTP/1.1 (one request at a time per connection) | ${RPS[h1]} | ${MEAN[h1]} ms | ${P99[h1]} ms | ${FAILED[h1]} |"
echo "| HTTP/1.1 ($M pipelined per connection) | ${RPS[h1p]} | ${MEAN[h1p]} ms | ${P99[h1p]} ms | ${FAILED[h1p]} |"
echo
echo "requests/s HTTP/2 / HTTP/1.1: $(ratio "${RPS[h2]}" "${RPS[h1]}") (one at a time), $(ratio "${RPS[h2]}" "${RPS[h1p]}") (pipelined)"
echo "gateway CPU time for all runs: $(awk -v t="$cpu" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", t / hz}') s"
