#!/usr/bin/env bash
# Gathers the files of a Windows release into an empty folder, as the zip and the installer hold
# them: tamrinet-gateway.exe, start-gateway.cmd (starts it in its window with the user's admin
# token), README-windows.txt, licences/ with the licence texts of what the exe links statically
# (OpenSSL and nghttp2 from the source packages that were built, their versions first; Boost, the
# mingw-w64 runtime and GCC's runtime library from the Debian packages the build used), and, at
# their places in the repository, the files a user needs beside the exe: README.md, the page
# clients, the example page's files that need no build with its session helper, and the Python
# examples. Text files for Windows editors get CR LF line ends.
#   scripts/windows/stage-release.sh BUILD_FOLDER STAGE_FOLDER
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ] || [ $# -ne 2 ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  [ $# -eq 2 ] || [ "${1:-}" = -h ] || [ "${1:-}" = --help ] || exit 2
  exit 0
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
build=$1 stage=$2
version="$(cat "$build/generated/version.txt")"
deps="$(grep '^TAMRINET_WINDOWS_DEPS_PREFIX:' "$build/CMakeCache.txt" | cut -d= -f2-)"
openssl_dir="${deps%%;*}" nghttp2_dir="${deps#*;}"

crlf() { sed 's/\r$//; s/$/\r/' "$1"; }

# Each licence as name inside licences/ = the file it is copied from. A missing one stops the
# packing: a release without the licence texts is not to be handed out.
licences=(
  "boost.txt=/usr/share/doc/libboost1.81-dev/copyright"
  "mingw-w64-runtime-and-winpthreads.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
  "gcc-runtime-library-exception.txt=/usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright"
  "tamrinet-gateway.txt=$root/LICENSE"
)
# OpenSSL and nghttp2: the copyright file of the source that was built, under a line that names
# the version in the exe.
built_licences=(
  "openssl.txt=$openssl_dir=OpenSSL"
  "nghttp2.txt=$nghttp2_dir=nghttp2"
)

# The emulator (examples/vm/node_modules) and the guest are left out: the VM artifact
# (scripts/vm/package-vm.sh) brings them.
mapfile -t repoFiles < <(cd "$root" && printf '%s\n' README.md clients/web/*.js \
  examples/vm/*.html examples/vm/*.js examples/vm/*.json examples/python/*.py \
  scripts/vm/page_server.py)

mkdir -p "$stage/licences"
cp "$build/tamrinet-gateway.exe" "$stage/"
crlf "$root/scripts/windows/README-windows.txt" >"$stage/README-windows.txt"
crlf "$root/scripts/windows/start-gateway.cmd" | sed "s/@VERSION@/$version/" >"$stage/start-gateway.cmd"
for path in "${repoFiles[@]}"; do
  if [ ! -f "$root/$path" ]; then
    echo "stage: $path is missing" >&2
    exit 1
  fi
  mkdir -p "$stage/$(dirname "$path")"
  cp "$root/$path" "$stage/$path"
done
for entry in "${licences[@]}"; do
  name="${entry%%=*}" from="${entry#*=}"
  if [ ! -f "$from" ]; then
    echo "stage: licence text $from is missing (its package is not installed)" >&2
    exit 1
  fi
  cp "$from" "$stage/licences/$name"
done
for entry in "${built_licences[@]}"; do
  IFS== read -r name dir title <<<"$entry"
  if [ ! -f "$dir/copyright" ] || [ ! -f "$dir/.built" ]; then
    echo "stage: $dir has no copyright file or no .built stamp (scripts/windows/build-deps.sh)" >&2
    exit 1
  fi
  built="$(cat "$dir/.built")"
  { echo "$title ${built%%-*}, built from Debian's source package version $built, is linked"
    echo "statically into tamrinet-gateway.exe. Its copyright and licence:"
    echo
    cat "$dir/copyright"; } >"$stage/licences/$name"
done
echo "$version"
