#!/usr/bin/env bash
# GET /health with keep-alive over plain HTTP on loopback: the gateway beside nginx serving the same
# JSON bytes as a static file, both measured by wrk in one run, interleaved (ours, nginx, ours,
# nginx ...). Prints the median requests/s of each, the ratio ours / nginx, and the servers' CPU
# time per request. Bounded: RUNS runs of each (default 5) of DURATION seconds (default 5), wrk with
# THREADS threads (default 2) and CONNS connections (default 64); nginx with NGINX_WORKERS worker
# processes (default 2). Runs as root (installs wrk and nginx-light when missing); the system's
# nginx service is never used: ours runs in the foreground from a config in a temporary folder.
#   bench/health_bench.sh          RUNS=3 DURATION=3 THREADS=1 bench/health_bench.sh
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
cd "$REPO"
RUNS=${RUNS:-5}
DURATION=${DURATION:-5}
THREADS=${THREADS:-2}
CONNS=${CONNS:-64}
NGINX_WORKERS=${NGINX_WORKERS:-2}
BINARY=${BINARY:-build/tamrinet-gateway}
PIDS=()
STATE=""
# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
die() { log "health_bench.sh: $*"; exit 1; }
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  [ -z "$STATE" ] || rm -rf "$STATE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ "$(id -u)" = 0 ] || die "must run as root"
[ -x "$BINARY" ] || die "no $BINARY: run scripts/build.sh first"
ensure_pkgs() {
  local missing="" pair
  for pair in wrk:wrk nginx:nginx-light curl:curl; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
  done
  [ -z "$missing" ] && return 0
  log "installing:$missing"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >/dev/null
}
ensure_pkgs

STATE=$(mktemp -d /tmp/health_bench.XXXXXX)
# nginx's workers drop to nobody and must read the file.
chmod 755 "$STATE"
mkdir -p "$STATE/www" "$STATE/temp"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
OURS_PORT=$(free_port)
NGINX_PORT=$(free_port)
[ "$OURS_PORT" != "$NGINX_PORT" ] || NGINX_PORT=$(free_port)

TAMRINET_ADMIN_TOKEN=bench-admin start_bg gateway "$BINARY" -listen "127.0.0.1:$OURS_PORT"
GATEWAY=$LAST_PID
wait_for 100 curl -sf -o /dev/null "http://127.0.0.1:$OURS_PORT/health" ||
  die "the gateway did not answer /health on 127.0.0.1:$OURS_PORT within 10 s: $(tail -3 "$STATE/gateway.err")"
curl -sf -o "$STATE/www/health" -D "$STATE/ours.head" "http://127.0.0.1:$OURS_PORT/health" ||
  die "GET /health from the gateway failed"
chmod 644 "$STATE/www/health"

cat >"$STATE/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
pid $STATE/nginx.pid;
error_log $STATE/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 70s;
  keepalive_requests 100000000;
  client_body_temp_path $STATE/temp/body;
  proxy_temp_path $STATE/temp/proxy;
  fastcgi_temp_path $STATE/temp/fastcgi;
  uwsgi_temp_path $STATE/temp/uwsgi;
  scgi_temp_path $STATE/temp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $STATE/www;
    location = /health { types { } default_type application/json; }
  }
}
EOF
start_bg nginx nginx -p "$STATE/" -e "$STATE/nginx-error.log" -c "$STATE/nginx.conf" -g 'daemon off;'
NGINX=$LAST_PID
wait_for 100 curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/health" ||
  die "nginx did not answer on 127.0.0.1:$NGINX_PORT within 10 s: $(tail -3 "$STATE/nginx-error.log" "$STATE/nginx.err" 2>/dev/null)"
curl -sf -o "$STATE/nginx.body" -D "$STATE/nginx.head" "http://127.0.0.1:$NGINX_PORT/health"
cmp -s "$STATE/www/health" "$STATE/nginx.body" || die "nginx's body differs from the gateway's"
grep -qi '^content-type: application/json' "$STATE/nginx.head" || die "nginx's Content-Type is not application/json"

# The master and its workers.
nginx_ticks() {
  local total=0 pid
  for pid in "$NGINX" $(cat "/proc/$NGINX/task/$NGINX/children" 2>/dev/null); do
    total=$((total + $(ticks "$pid")))
  done
  echo "$total"
}

# One wrk run: "<requests/s> <requests> <errors> <server CPU ticks>" on standard output.
run_wrk() { # name port
  local name=$1 port=$2 out=$STATE/$1.wrk before after
  before=$([ "$name" = ours ] && ticks "$GATEWAY" || nginx_ticks)
  timeout $((DURATION + 30)) wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" \
    "http://127.0.0.1:$port/health" >"$out" 2>&1 || true
  after=$([ "$name" = ours ] && ticks "$GATEWAY" || nginx_ticks)
  local rps requests errors
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$out")
  requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$out")
  # Socket errors and answers that are not 2xx/3xx.
  errors=$(awk '/Socket errors/ { gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) n += $i }
                /Non-2xx/ { n += $NF } END { print n + 0 }' "$out")
  if [ -z "$rps" ]; then
    log "$name: wrk failed: $(tail -3 "$out")"
    echo "- - - -"
    return
  fi
  echo "$rps ${requests:-0} $errors $((after - before))"
}

HZ=$(getconf CLK_TCK)
us_per_request() { awk -v t="$1" -v n="$2" -v hz="$HZ" 'BEGIN{ if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }'; }
declare -A RPS CPU ERRORS
for name in ours nginx; do RPS[$name]="" CPU[$name]="" ERRORS[$name]=0; done
for run in $(seq "$RUNS"); do
  for name in ours nginx; do
    port=$([ "$name" = ours ] && echo "$OURS_PORT" || echo "$NGINX_PORT")
    read -r r n e t < <(run_wrk "$name" "$port")
    log "run $run $name: $r requests/s, $n requests, $e errors"
    RPS[$name]+=" $r"
    CPU[$name]+=" $(us_per_request "$t" "$n")"
    [ "$e" = 0 ] || [ "$e" = - ] || ERRORS[$name]=$((ERRORS[$name] + e))
  done
done
gone "$GATEWAY" && die "the gateway exited during the run: $(tail -3 "$STATE/gateway.err")"

# shellcheck disable=SC2086 # the lists split into their runs on purpose
{
  echo "GET /health, keep-alive, plain HTTP on loopback: wrk -t$THREADS -c$CONNS, $RUNS x ${DURATION}s each, interleaved; nginx $NGINX_WORKERS workers"
  echo "body: $(wc -c <"$STATE/www/health") bytes, the same from both"
  echo
  echo "| server | requests/s (median) | runs | server CPU µs per request (median) | errors |"
  echo "|---|---|---|---|---|"
  echo "| ours | $(median ${RPS[ours]}) |${RPS[ours]} | $(median ${CPU[ours]}) | ${ERRORS[ours]} |"
  echo "| nginx | $(median ${RPS[nginx]}) |${RPS[nginx]} | $(median ${CPU[nginx]}) | ${ERRORS[nginx]} |"
  echo
  echo "ours / nginx: $(ratio "$(median ${RPS[ours]})" "$(median ${RPS[nginx]})")"
}
