#!/usr/bin/env bash
# Builds the browser VM's guest from Debian packages: a 32-bit kernel, a busybox initramfs with
# the network card drivers (ne2k-pci, virtio-net) and SeaBIOS. Nothing is installed: the packages
# are fetched with apt-get download and unpacked. The result lands in a cache outside the clone
# (TAMRINET_VM_CACHE, default /var/cache/tamrinet/vm-guest) and is made again only when this
# script, the guest's files or a package version change. Run as root (apt-get update needs it).
#
#   scripts/vm/build-guest.sh      prints the cache folder: bzImage, initrd.cpio, bios.bin,
#                                  vgabios.bin, versions.txt, and licences/ with the packages'
#                                  copyright files and sources.txt, where their sources are
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
here="$(cd "$(dirname "$0")" && pwd)"
cache="${TAMRINET_VM_CACHE:-/var/cache/tamrinet/vm-guest}"
modules="ne2k-pci virtio_net virtio_pci"  # virtio_pci binds the card virtio_net drives

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt-get update -q >/dev/null
fi
command -v depmod >/dev/null || { apt-get update -q >/dev/null;
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends kmod >/dev/null; }
# The meta package names the current kernel; its version and busybox's make the cache key.
kernel_pkg="$(apt-cache depends linux-image-686:i386 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-686\).*/\1/p' | head -1)"
if [ -z "$kernel_pkg" ]; then
  apt-get update -q >/dev/null
  kernel_pkg="$(apt-cache depends linux-image-686:i386 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-686\).*/\1/p' | head -1)"
fi
[ -n "$kernel_pkg" ] || { echo "build-guest: no linux-image-*-686 package for i386" >&2; exit 1; }
kernel_pkg="${kernel_pkg%:i386}"
version_of() { apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }
key="$(printf '%s\n' "$kernel_pkg $(version_of "$kernel_pkg:i386")" \
  "busybox-static $(version_of busybox-static:i386)" "seabios $(version_of seabios)" \
  | cat - "$0" "$here/make_cpio.py" "$here/guest/init" "$here/guest/default.script" | sha256sum | cut -c1-16)"
if [ -f "$cache/key" ] && [ "$(cat "$cache/key")" = "$key" ]; then
  echo "$cache"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q "$kernel_pkg:i386" busybox-static:i386 seabios >/dev/null 2>&1) \
  || { echo "build-guest: apt-get download failed" >&2; exit 1; }
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/unpacked"; done
# Each package's source package and version: the Source field, when the binary's name or version
# differs, is "name" or "name (version)".
source_of() {
  local deb=$1 package version src
  package="$(dpkg-deb -f "$deb" Package)" version="$(dpkg-deb -f "$deb" Version)"
  src="$(dpkg-deb -f "$deb" Source)"
  [ -n "$src" ] || src=$package
  case "$src" in
    *" ("*")") echo "$package $version ${src%% (*} $(echo "${src#* (}" | tr -d ')')" ;;
    *) echo "$package $version $src $version" ;;
  esac
}
unpacked="$work/unpacked"
release="$(basename "$(ls -d "$unpacked"/lib/modules/*)")"
# The package has no modules.dep (its postinst makes it); depmod writes it for the unpacked tree.
depmod -b "$unpacked" "$release"
moddir="$unpacked/lib/modules/$release"

# Load order: every module after the modules it needs (modules.dep lists them, deepest last).
declare -A placed=()
order=()
place() {
  local path="$1" dep
  [ -n "${placed[$path]:-}" ] && return
  placed[$path]=1
  local line
  line="$(grep -m1 "^$path:" "$moddir/modules.dep")" || { echo "build-guest: $path not in modules.dep" >&2; exit 1; }
  for dep in $(echo "${line#*:}" | tr ' ' '\n' | tac); do place "$dep"; done
  order+=("$path")
}
for name in $modules; do
  path="$(grep -m1 -oE "^[^:]*/$name\.ko" "$moddir/modules.dep")" \
    || { echo "build-guest: module $name not found" >&2; exit 1; }
  place "$path"
done

root="$work/root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,root,etc/udhcpc,lib/modules}
cp "$unpacked/bin/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$here/guest/init" "$root/init"
cp "$here/guest/default.script" "$root/etc/udhcpc/default.script"
: > "$root/etc/modules"
for path in "${order[@]}"; do
  cp "$moddir/$path" "$root/lib/modules/$(basename "$path")"
  basename "$path" >> "$root/etc/modules"
done
echo "root:x:0:0:root:/root:/bin/sh" > "$root/etc/passwd"

mkdir -p "$cache"
rm -rf "$cache/licences"
mkdir -p "$cache/licences"
{
  echo "Where the guest's files come from. Each binary package below is Debian's; its source"
  echo "is the source package named beside it, which apt-get source <source>=<version> fetches"
  echo "from Debian's archive (older versions stay in Debian's snapshot archive)."
  echo
  for deb in "$work"/*.deb; do
    read -r package version src src_version < <(source_of "$deb")
    echo "$package $version: source package $src $src_version"
    # The signed kernel's source package holds the signatures; the kernel's own source is
    # linux at the binary's version.
    case "$src" in linux-signed-*) echo "  (the kernel itself: source package linux $version)" ;; esac
  done
  echo
  echo "bzImage is the kernel of the linux-image package; initrd.cpio holds busybox (busybox-static),"
  echo "the network card modules of the same linux-image package, and the guest's own init and"
  echo "DHCP scripts of tamrinet-gateway (MIT); bios.bin and vgabios.bin are SeaBIOS's (seabios)."
} >"$cache/licences/sources.txt"
cp "$unpacked/usr/share/doc/$kernel_pkg/copyright" "$cache/licences/linux.txt"
cp "$unpacked/usr/share/doc/busybox-static/copyright" "$cache/licences/busybox.txt"
cp "$unpacked/usr/share/doc/seabios/copyright" "$cache/licences/seabios.txt"
python3 "$here/make_cpio.py" "$root" "$cache/initrd.cpio"
cp "$unpacked/boot/vmlinuz-$release" "$cache/bzImage"
cp "$unpacked/usr/share/seabios/bios.bin" "$cache/bios.bin"
cp "$unpacked/usr/share/seabios/vgabios-stdvga.bin" "$cache/vgabios.bin"
{ echo "kernel $kernel_pkg $(version_of "$kernel_pkg:i386")"
  echo "busybox-static $(version_of busybox-static:i386)"
  echo "seabios $(version_of seabios)"
  echo "modules $(tr '\n' ' ' < "$root/etc/modules")"; } > "$cache/versions.txt"
echo "$key" > "$cache/key"
echo "$cache"
