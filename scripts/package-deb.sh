#!/usr/bin/env bash
# Packs the built Linux program into a Debian package, named after the version it was built as:
#   build/tamrinet-gateway_<version>_<architecture>.deb
# holding the program, stripped, in /usr/bin; the systemd units (tamrinet-gateway.service and the
# template tamrinet-gateway@.service, neither enabled) in /usr/lib/systemd/system; README.md,
# copyright and changelog in /usr/share/doc/tamrinet-gateway; the page clients, the example
# page with its session helper and the Python examples in /usr/share/tamrinet; the native
# messaging host /usr/lib/tamrinet/tamrinet-native-host (a link to the program) and
# tamrinet-register-native-host, which registers it for the current user's browsers; and their
# manual pages. Builds the program first when it is missing. Prints the package's path.
#   scripts/package-deb.sh [build folder]
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "${1:-$root/build}")"
if [ ! -x "$build/tamrinet-gateway" ] || [ ! -f "$build/generated/version.txt" ]; then
  "$root/scripts/build.sh" build >&2
fi
for tool in dpkg-deb dpkg-shlibdeps fakeroot; do
  command -v "$tool" >/dev/null || { echo "package-deb: $tool is missing (dpkg-dev, fakeroot)" >&2; exit 1; }
done
version="$(cat "$build/generated/version.txt")"
arch="$(dpkg --print-architecture)"
out="$build/tamrinet-gateway_${version}_$arch.deb"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stage="$work/root"
umask 022
DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip >/dev/null

doc="$stage/usr/share/doc/tamrinet-gateway"
# Debian keeps the licence in the copyright file.
rm "$doc/LICENSE"
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: tamrinet-gateway"
  echo
  echo "Files: *"
  echo "Copyright: $(grep -m1 '^Copyright ' "$root/LICENSE" | sed 's/^Copyright (c) //')"
  echo "License: Expat"
  sed -n '/^Permission is hereby granted/,$p' "$root/LICENSE" | sed 's/^$/./; s/^/ /'
} >"$doc/copyright"
{
  echo "tamrinet-gateway ($version) unstable; urgency=medium"
  echo
  echo "  * Built from $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "a source tree without git")."
  echo
  echo " -- The tamrinet gateway authors <tamrinet-gateway@users.invalid>  $(date -R -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")"
} | gzip -9n >"$doc/changelog.gz"

share="$stage/usr/share/tamrinet"
(cd "$root" && for path in clients/web/*.js examples/vm/index.html examples/vm/vm.js \
    examples/vm/package.json examples/vm/package-lock.json examples/python/*.py \
    scripts/vm/page_server.py; do
  mode=0644
  head -c 2 "$path" | grep -q '#!' && mode=0755
  install -D -m "$mode" "$path" "$share/$path"
done)
install -D -m 0755 "$root/packaging/tamrinet-register-native-host" "$stage/usr/bin/tamrinet-register-native-host"
mkdir -p "$stage/usr/lib/tamrinet"
# The name selects the host mode.
ln -s ../../bin/tamrinet-gateway "$stage/usr/lib/tamrinet/tamrinet-native-host"
mkdir -p "$stage/usr/share/man/man1"
for page in "$root"/packaging/man/*.1; do
  gzip -9n <"$page" >"$stage/usr/share/man/man1/$(basename "$page").gz"
done

# The shared libraries' packages, as dpkg-shlibdeps reads them from the program.
mkdir -p "$work/source/debian"
printf 'Source: tamrinet-gateway\n\nPackage: tamrinet-gateway\nArchitecture: any\n' \
  >"$work/source/debian/control"
depends="$(cd "$work/source" && dpkg-shlibdeps -O "$stage/usr/bin/tamrinet-gateway" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "package-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
cat >"$stage/DEBIAN/control" <<EOF
Package: tamrinet-gateway
Version: $version
Architecture: $arch
Maintainer: The tamrinet gateway authors <tamrinet-gateway@users.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Recommends: python3
Section: net
Priority: optional
Description: network gateway for virtual machines that run in a web browser
 Carries the Ethernet frames of a browser VM's network card between the
 page (a WebSocket) or a browser extension (native messaging) and a
 user-mode network of its own, with DHCP, DNS and the guest's TCP and UDP
 carried through host sockets, which needs no privileges. Short-lived
 sessions come from an admin API; /health and /metrics report its state.
 .
 The systemd units are installed but not enabled.
EOF
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
rm -f "$build"/tamrinet-gateway_*_"$arch".deb
fakeroot dpkg-deb -Zxz --build "$stage" "$out" >/dev/null
echo "$out"
