#!/usr/bin/env bash
# Starts the browser VM demo on loopback: the gateway, the page server with its session helper,
# and prints the page's URL to open in a browser. Ctrl+C stops both.
#   scripts/demo.sh              gateway on 127.0.0.1:8086, page on 127.0.0.1:8087
#   GATEWAY_PORT=... PAGE_PORT=... scripts/demo.sh
# The admin token is made for this run in a private folder, handed to the page server and never
# shown; the page gets short-lived sessions only. With the VM download (tamrinet-vm-<version>.zip,
# from scripts/vm/package-vm.sh) unpacked into this folder, the emulator and the guest come from
# it: no npm, no guest build. The session helper is Python 3.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
cd "$(dirname "$0")/.."
gateway_port="${GATEWAY_PORT:-8086}"
page_port="${PAGE_PORT:-8087}"

scripts/build.sh build >&2
if [ ! -d examples/vm/node_modules/v86 ]; then
  command -v npm >/dev/null || { [ "$(id -u)" = 0 ] && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends nodejs npm >/dev/null; }
  (cd examples/vm && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
if [ -f examples/vm/guest/bzImage ]; then
  guest=examples/vm/guest
else
  guest="$(scripts/vm/build-guest.sh)"
fi

state="$(mktemp -d)"
chmod 700 "$state"
(umask 077 && head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n' >"$state/admin-token")
gateway_pid="" page_pid=""
cleanup() {
  [ -n "$page_pid" ] && kill "$page_pid" 2>/dev/null || true
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

build/tamrinet-gateway -listen "127.0.0.1:$gateway_port" -admin-token-file "$state/admin-token" &
gateway_pid=$!
python3 scripts/vm/page_server.py --gateway "http://127.0.0.1:$gateway_port" \
  --admin-token-file "$state/admin-token" --guest "$guest" --listen "127.0.0.1:$page_port" \
  >"$state/page.out" &
page_pid=$!
for _ in $(seq 100); do
  grep -q '^ready ' "$state/page.out" 2>/dev/null && break
  kill -0 "$page_pid" 2>/dev/null || { echo "demo: the page server did not start" >&2; exit 1; }
  sleep 0.1
done
url="$(sed -n 's/^ready //p' "$state/page.out")"
[ -n "$url" ] || { echo "demo: the page server did not start" >&2; exit 1; }
echo
echo "Open $url (ne2k card) or $url?nic=virtio"
echo "The guest boots in 20 to 60 s; its serial console takes commands (try: wget -O - http://example.com)."
echo "The same page as a Chromium extension through the native messaging host: scripts/vm/make_extension.py DIR"
echo "Ctrl+C stops the demo."
wait
