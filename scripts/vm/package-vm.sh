#!/usr/bin/env bash
# Packs what the example page needs beyond the repository's files into one download, named after
# the project's version:
#   build/tamrinet-vm-<version>.zip
# holding the guest of scripts/vm/build-guest.sh (Debian's i386 kernel, a busybox initramfs,
# SeaBIOS) in examples/vm/guest/, the v86 emulator's build (from npm, examples/vm's lock file)
# in examples/vm/node_modules/v86/build/, and licences/vm/ with their licence texts and
# SOURCES.txt, where each one's source comes from. Unpacked into the folder that holds examples/
# (a clone, the Windows zip's folder or installation, /usr/share/tamrinet), the example page and
# scripts/demo.sh need no Debian build and no npm. Builds the guest and installs the emulator
# first when they are missing (Debian, as root).
#   scripts/vm/package-vm.sh [output folder]
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
version="$("$root/scripts/version.sh")"
v86="$root/examples/vm/node_modules/v86"
if [ ! -f "$v86/build/libv86.js" ]; then
  (cd "$root/examples/vm" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
guest="$("$root/scripts/vm/build-guest.sh")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
mkdir -p "$stage/examples/vm/guest" "$stage/examples/vm/node_modules/v86/build" "$stage/licences/vm"
for name in bzImage initrd.cpio bios.bin vgabios.bin versions.txt; do
  cp "$guest/$name" "$stage/examples/vm/guest/"
done
cp "$v86/build/libv86.js" "$v86/build/v86.wasm" "$stage/examples/vm/node_modules/v86/build/"
cp "$guest/licences/linux.txt" "$guest/licences/busybox.txt" "$guest/licences/seabios.txt" \
  "$stage/licences/vm/"
cp "$v86/LICENSE" "$stage/licences/vm/v86.txt"
v86_version="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$v86/package.json")"
{
  echo "tamrinet-vm $version: the example page's guest and emulator."
  echo
  cat "$guest/licences/sources.txt"
  echo
  echo "libv86.js and v86.wasm: the build folder of the npm package v86 $v86_version (licence:"
  echo "v86.txt), which examples/vm/package-lock.json names; its source is the v86 project's"
  echo "repository at that release."
} >"$stage/licences/vm/SOURCES.txt"

zipFile="$out/tamrinet-vm-$version.zip"
rm -f "$out"/tamrinet-vm-*.zip
python3 - "$stage" "$zipFile" <<'PY'
import os, sys, zipfile
stage, out = sys.argv[1:3]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(stage):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            z.write(path, os.path.relpath(path, stage))
PY
echo "$zipFile"
