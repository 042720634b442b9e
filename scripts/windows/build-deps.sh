#!/usr/bin/env bash
# Builds the libraries the Windows build links statically (OpenSSL 3, nghttp2) for x86_64 mingw
# from Debian's own source packages, into a cache outside the clone so that a fresh build tree or
# a second clone reuses them:
#   ${TAMRINET_WINDOWS_DEPS:-/var/cache/tamrinet/windows-deps}/<name>-<version>
# A library whose folder holds a .built stamp is not built again. Prints one line per library.
#   scripts/windows/build-deps.sh          build what is missing
#   scripts/windows/build-deps.sh --prefix  only print the OpenSSL and nghttp2 folders
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cache="${TAMRINET_WINDOWS_DEPS:-/var/cache/tamrinet/windows-deps}"
jobs="${TAMRINET_JOBS:-2}"
host=x86_64-w64-mingw32

# The source versions follow the installed Linux packages, so that both builds use the same code.
openssl_version="$(dpkg-query -W -f='${source:Version}' libssl-dev)"
nghttp2_version="$(dpkg-query -W -f='${source:Version}' libnghttp2-dev)"
# The folder names the build's kind too: a cache made with other options is not taken for it.
openssl_dir="$cache/openssl-$openssl_version-libs"
nghttp2_dir="$cache/nghttp2-$nghttp2_version"
if [ "${1:-}" = --prefix ]; then
  echo "$openssl_dir;$nghttp2_dir"
  exit 0
fi

ensure_source_entries() {
  # apt-get source needs deb-src entries: the same archives as the system's deb entries, from
  # its deb822 .sources files and its one-line lists alike.
  [ -n "$(apt-cache showsrc openssl 2>/dev/null)" ] && return 0
  local sources=/etc/apt/sources.list.d/tamrinet-src.sources
  local lines=/etc/apt/sources.list.d/tamrinet-src.list
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$sources" ] || continue
    # One stanza at a time; a stanza whose Types hold deb is written again with Types: deb-src.
    awk '
      function flush() {
        if (isDeb && n > 0) { for (i = 1; i <= n; i++) print stanza[i]; print "" }
        n = 0; isDeb = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ {
        isDeb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/)
        stanza[++n] = "Types: deb-src"
        next
      }
      { stanza[++n] = $0 }
      END { flush() }
    ' "$f"
  done >"$sources"
  grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed 's/^deb /deb-src /' >"$lines" || true
  [ -s "$sources" ] || rm -f "$sources"
  [ -s "$lines" ] || rm -f "$lines"
  echo "windows deps: added deb-src entries like the system's deb entries ($sources, $lines)" >&2
  apt-get update -q >/dev/null
}

fetch_source() {
  # apt-get source <name>=<version> into <work>/src. A version the mirror no longer has
  # (security updates replace each other) falls back to the versions the index lists: the newest
  # older one first, then newer ones.
  local name=$1 version=$2 work=$3 v
  local older=() newer=()
  ensure_source_entries
  for v in $(apt-cache showsrc "$name" | awk '/^Version:/ {print $2}' | sort -V -u); do
    if dpkg --compare-versions "$v" lt "$version"; then
      older=("$v" "${older[@]}")
    elif dpkg --compare-versions "$v" gt "$version"; then
      newer+=("$v")
    fi
  done
  for v in "$version" "${older[@]}" "${newer[@]}"; do
    [ "$v" = "$version" ] || echo "windows deps: $name $version is not on the mirror, trying $v" >&2
    rm -rf "$work/src"
    mkdir -p "$work/src"
    if (cd "$work/src" && apt-get source -q --only-source "$name=$v" >>"$work/log" 2>&1); then
      fetched_version=$v
      return 0
    fi
  done
  echo "windows deps: no source of $name could be fetched:" >&2
  tail -n 5 "$work/log" >&2
  return 1
}

source_folder() {
  find "$1/src" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

build_openssl() {
  local work=$1 src
  fetch_source openssl "$openssl_version" "$work" || return 1
  src="$(source_folder "$work")"
  # Only what the program links: the two static libraries and their headers. No command-line
  # programs, engines, legacy provider, or protocols and ciphers that TLS 1.2/1.3 with today's
  # suites never uses: 896 compiler runs instead of 1,056.
  # Called as a condition, where set -e is off: every step is chained.
  (
    cd "$src" &&
      ./Configure mingw64 "--cross-compile-prefix=$host-" no-shared no-tests no-engine \
        no-legacy no-comp no-dtls no-srp no-ssl3 no-idea no-mdc2 no-rc5 no-camellia no-seed \
        no-aria no-sm2 no-sm3 no-sm4 no-whirlpool "--prefix=$openssl_dir" "--libdir=lib" &&
      make -j"$jobs" build_libs &&
      make install_dev
  ) >>"$work/log" 2>&1
}

build_nghttp2() {
  local work=$1 src
  fetch_source nghttp2 "$nghttp2_version" "$work" || return 1
  src="$(source_folder "$work")"
  # HAVE_CLOCK_GETTIME off: mingw declares clock_gettime, but nghttp2's use of it leaves
  # time_now_sec undefined there.
  (
    cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
      -DCMAKE_INSTALL_PREFIX="$nghttp2_dir" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
      -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=OFF &&
      cmake --build "$work/build" -j "$jobs" &&
      cmake --install "$work/build"
  ) >>"$work/log" 2>&1
}

build_one() {
  local name=$1 dir=$2
  if [ -f "$dir/.built" ]; then
    echo "windows deps: $name $(cat "$dir/.built") ready in $dir"
    return 0
  fi
  local work start=$SECONDS
  work="$(mktemp -d "${TMPDIR:-/tmp}/tamrinet-$name.XXXXXX")"
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "windows deps: building $name into $dir" >&2
  if ! "build_$name" "$work"; then
    echo "windows deps: building $name failed; the end of $work/log:" >&2
    tail -n 30 "$work/log" >&2
    return 1
  fi
  # The stamp names the source version actually built.
  echo "$fetched_version" >"$dir/.built"
  rm -rf "$work"
  echo "windows deps: $name $fetched_version built in $((SECONDS - start)) s into $dir"
}

if ! command -v "$host-gcc-posix" >/dev/null; then
  echo "windows deps: $host-gcc-posix is missing (scripts/install-deps.sh windows)" >&2
  exit 1
fi
mkdir -p "$cache"
# One build at a time per cache, also between clones.
exec 9>"$cache/.lock"
flock 9
build_one openssl "$openssl_dir"
build_one nghttp2 "$nghttp2_dir"
