#!/usr/bin/env bash
# Packs the built Windows program into its release zip:
#   build-windows/tamrinet-gateway-windows-x86_64.zip
# holding tamrinet-gateway.exe, README-windows.txt, licences/ with the licence texts of what
# the exe links statically (OpenSSL, nghttp2, Boost, the mingw-w64 runtime and GCC's runtime
# library), taken from the Debian packages the build used, and, at their places in the
# repository, the files a user needs beside the exe: README.md, the page clients, the example
# page's files that need no build with its session helper, and the Python examples. Builds the
# exe first when it is missing.
#   scripts/windows/package.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build-windows}" 2>/dev/null && pwd || echo "${1:-$root/build-windows}")"
[ -f "$build/tamrinet-gateway.exe" ] || "$root/scripts/build.sh" windows
zipFile="$build/tamrinet-gateway-windows-x86_64.zip"

# Each licence as name inside licences/ = the file it is copied from. A missing one stops the
# packing: a zip without the licence texts is not to be handed out.
licences=(
  "openssl.txt=/usr/share/doc/libssl-dev/copyright"
  "nghttp2.txt=/usr/share/doc/libnghttp2-dev/copyright"
  "boost.txt=/usr/share/doc/libboost1.81-dev/copyright"
  "mingw-w64-runtime-and-winpthreads.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
  "gcc-runtime-library-exception.txt=/usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright"
)
[ -f "$root/LICENSE" ] && licences+=("tamrinet-gateway.txt=$root/LICENSE")

# The emulator (examples/vm/node_modules) and the guest are left out: npm and Debian make them.
mapfile -t repoFiles < <(cd "$root" && printf '%s\n' README.md clients/web/*.js \
  examples/vm/*.html examples/vm/*.js examples/vm/*.json examples/python/*.py \
  scripts/vm/page_server.py)

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/licences"
cp "$build/tamrinet-gateway.exe" "$stage/"
# Windows editors and Notepad want CR LF.
sed 's/$/\r/' "$root/scripts/windows/README-windows.txt" >"$stage/README-windows.txt"
for path in "${repoFiles[@]}"; do
  if [ ! -f "$root/$path" ]; then
    echo "package: $path is missing" >&2
    exit 1
  fi
  mkdir -p "$stage/$(dirname "$path")"
  cp "$root/$path" "$stage/$path"
done
for entry in "${licences[@]}"; do
  name="${entry%%=*}" from="${entry#*=}"
  if [ ! -f "$from" ]; then
    echo "package: licence text $from is missing (its package is not installed)" >&2
    exit 1
  fi
  cp "$from" "$stage/licences/$name"
done

rm -f "$zipFile"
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
