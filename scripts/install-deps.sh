#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing for building (argument "build") or for building
# and testing (argument "test"). Does nothing when everything is present.
set -euo pipefail

build_pkgs="g++ cmake ninja-build ccache pkg-config libboost1.81-dev libboost-json1.81-dev
  libboost-url1.81-dev libssl-dev libnghttp2-dev"
test_pkgs="libgtest-dev clang-14 libclang-rt-14-dev busybox dnsutils iproute2 curl python3 openssl
  iperf3 procps iputils-ping chromium nftables"

want=$build_pkgs
[ "${1:-build}" = test ] && want="$build_pkgs $test_pkgs"

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing Debian packages:$missing (run as root to install them)" >&2
  exit 1
fi
echo "installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing >/dev/null
