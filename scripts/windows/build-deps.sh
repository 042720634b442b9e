#!/usr/bin/env bash
# Builds the libraries the Windows build links statically (OpenSSL 3, nghttp2) for x86_64 mingw
# from Debian's own source packages, into a cache outside the clone so that a fresh build tree or
# a second clone reuses them:
#   ${TAMRINET_WINDOWS_DEPS:-/var/cache/tamrinet/windows-deps}/<name>-<version built>-<kind>
# where <kind> names the build's options, so that a cache made with other options is never taken
# for it. A library whose folder holds a .built stamp is not built again; the folder also keeps
# the source package's copyright file for the release's licence notes. Prints one line per
# library.
#   scripts/windows/build-deps.sh           build what is missing
#   scripts/windows/build-deps.sh --prefix  only print the OpenSSL and nghttp2 folders (after a build)
#   scripts/windows/build-deps.sh -h        this text
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cache="${TAMRINET_WINDOWS_DEPS:-/var/cache/tamrinet/windows-deps}"
jobs="${TAMRINET_JOBS:-2}"
host=x86_64-w64-mingw32

# The source versions follow the installed Linux packages, so that both builds use the same code
# where the mirror still has it.
openssl_wanted="$(dpkg-query -W -f='${source:Version}' libssl-dev)"
nghttp2_wanted="$(dpkg-query -W -f='${source:Version}' libnghttp2-dev)"
# OpenSSL reads no configuration file unless the program asks (no-autoload-config), and its
# compiled-in folders for the configuration, providers and engines are names Windows cannot
# create (the characters < and > are not allowed in file names): a default folder such as the
# build machine's /var/cache/... is drive-relative on Windows, where any user may create it.
openssl_kind=libs-noconfig
openssl_unusable_dir="<none>"
nghttp2_kind=lib

# The folder of a library that was built, from the pointer the build leaves beside it.
built_folder() {
  local name=$1 wanted=$2 kind=$3 pointer
  pointer="$cache/.$name-$wanted-$kind.folder"
  [ -f "$pointer" ] && cat "$pointer" || echo "$cache/$name-$wanted-$kind"
}
if [ "${1:-}" = --prefix ]; then
  echo "$(built_folder openssl "$openssl_wanted" "$openssl_kind");$(built_folder nghttp2 "$nghttp2_wanted" "$nghttp2_kind")"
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

source_versions() {
  # The versions of a source package to try, best first: the wanted one, then newer ones from the
  # nearest (security updates replace each other on the mirror, and a newer one carries the
  # fixes), then older ones from the newest.
  local name=$1 wanted=$2 v
  local older=() newer=()
  for v in $(apt-cache showsrc "$name" | awk '/^Version:/ {print $2}' | sort -V -u); do
    if dpkg --compare-versions "$v" lt "$wanted"; then
      older=("$v" "${older[@]}")
    elif dpkg --compare-versions "$v" gt "$wanted"; then
      newer+=("$v")
    fi
  done
  printf '%s\n' "$wanted" "${newer[@]}" "${older[@]}"
}

fetch_source() {
  # apt-get source <name>=<version> into <work>/src, the first version of source_versions that
  # the mirror gives; fetched_version says which.
  local name=$1 wanted=$2 work=$3 v
  for v in $(source_versions "$name" "$wanted"); do
    [ "$v" = "$wanted" ] || echo "windows deps: $name $wanted is not on the mirror, trying $v" >&2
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
  local src=$1 dir=$2
  # Only what the program links: the two static libraries and their headers. No command-line
  # programs, engines, legacy provider, or protocols and ciphers that TLS 1.2/1.3 with today's
  # suites never uses: 896 compiler runs instead of 1,056. The folders' make variables are set
  # for the compile only; the install goes to the prefix.
  # Called as a condition, where set -e is off: every step is chained.
  (
    cd "$src" &&
      ./Configure mingw64 "--cross-compile-prefix=$host-" no-shared no-tests no-engine \
        no-legacy no-comp no-dtls no-srp no-ssl3 no-idea no-mdc2 no-rc5 no-camellia no-seed \
        no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-autoload-config \
        "--prefix=$dir" "--libdir=lib" "--openssldir=$openssl_unusable_dir" &&
      make -j"$jobs" build_libs "OPENSSLDIR=$openssl_unusable_dir" \
        "ENGINESDIR=$openssl_unusable_dir" "MODULESDIR=$openssl_unusable_dir" &&
      make install_dev
  )
}

build_nghttp2() {
  local src=$1 dir=$2 work=$3
  # HAVE_CLOCK_GETTIME off: mingw declares clock_gettime, but nghttp2's use of it leaves
  # time_now_sec undefined there.
  (
    cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
      -DCMAKE_INSTALL_PREFIX="$dir" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
      -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=OFF &&
      cmake --build "$work/build" -j "$jobs" &&
      cmake --install "$work/build"
  )
}

build_one() {
  # The folder is named after the version the mirror gave, which may not be the wanted one; a
  # pointer named after the wanted version leads to it.
  local name=$1 wanted=$2 kind=$3 dir pointer
  pointer="$cache/.$name-$wanted-$kind.folder"
  dir="$(built_folder "$name" "$wanted" "$kind")"
  if [ -f "$dir/.built" ]; then
    echo "windows deps: $name $(cat "$dir/.built") ready in $dir"
    return 0
  fi
  local work src start=$SECONDS
  work="$(mktemp -d "${TMPDIR:-/tmp}/tamrinet-$name.XXXXXX")"
  ensure_source_entries
  fetch_source "$name" "$wanted" "$work" || return 1
  src="$(source_folder "$work")"
  dir="$cache/$name-$fetched_version-$kind"
  if [ ! -f "$dir/.built" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "windows deps: building $name $fetched_version into $dir" >&2
    if ! "build_$name" "$src" "$dir" "$work" >>"$work/log" 2>&1; then
      echo "windows deps: building $name failed; the end of $work/log:" >&2
      tail -n 30 "$work/log" >&2
      return 1
    fi
    # The licence notes of a release name what was built, from the source that was built.
    cp "$src/debian/copyright" "$dir/copyright"
    echo "$fetched_version" >"$dir/.built"
  fi
  echo "$dir" >"$pointer"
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
build_one openssl "$openssl_wanted" "$openssl_kind"
build_one nghttp2 "$nghttp2_wanted" "$nghttp2_kind"
