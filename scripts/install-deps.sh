#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing for building (argument "build"), for building
# and testing (argument "test") or for the Windows cross build and its tests under wine (argument
# "windows"; "test" includes it); for testing also the npm packages of the browser tests
# (tests/e2e/browser) and of the browser VM page (examples/vm: the v86 emulator), each by npm ci
# from its lock file. Does nothing when everything is present.
#   scripts/install-deps.sh [build|test|windows]
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

# python3 and universal-ctags: the build checks the file-scope names of each unity-built target
# (scripts/check_unity_names.py).
build_pkgs="g++ cmake ninja-build ccache pkg-config libboost1.81-dev libboost-json1.81-dev
  libboost-url1.81-dev libssl-dev libnghttp2-dev libc-ares-dev python3 universal-ctags"
# fakeroot and lintian: the Debian package and its check (scripts/package-deb.sh).
test_pkgs="libgtest-dev clang-14 libclang-rt-14-dev busybox dnsutils iproute2 curl openssl
  iperf3 procps iputils-ping chromium nftables nghttp2-client fakeroot lintian tshark"
# mingw's -posix flavour: the win32 one has no std::thread. dpkg-dev: apt-get source for the
# Windows builds of OpenSSL and nghttp2 (scripts/windows/build-deps.sh). nsis: the Windows
# installer (scripts/windows/installer.sh).
windows_pkgs="g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev libgtest-dev nsis"

want=$build_pkgs
[ "${1:-build}" = test ] && want="$build_pkgs $test_pkgs $windows_pkgs"
[ "${1:-build}" = windows ] && want="$build_pkgs $windows_pkgs"

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
root_dir="$(dirname "$0")/.."
install_browser_packages() {
  # playwright-core for the browser tests and v86 for the VM page, at their lock files' versions.
  [ "${1:-build}" = test ] || return 0
  local dir package dir_package
  for dir_package in tests/e2e/browser:playwright-core examples/vm:v86; do
    dir="$root_dir/${dir_package%%:*}" package="${dir_package#*:}"
    [ -d "$dir/node_modules/$package" ] && continue
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  done
}
if [ "${1:-build}" = test ] && ! command -v npm >/dev/null; then
  missing="$missing nodejs npm"
fi
if [ -z "$missing" ]; then
  install_browser_packages "${1:-build}"
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "missing Debian packages:$missing (run as root to install them)" >&2
  exit 1
fi
echo "installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing >/dev/null
install_browser_packages "${1:-build}"
