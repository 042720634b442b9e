#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 and libFuzzer (AddressSanitizer and UndefinedBehavior-
# Sanitizer on) in a build tree of their own, then runs each target for a bounded time, starting
# from the seed corpus its script writes. A crash, leak or sanitizer report fails the run; the
# input that caused it is kept under <build dir>/artifacts/.
#
#   tests/fuzz/run.sh [build dir]        (default: build-fuzz at the top of the checkout)
#   FUZZ_SECONDS=60                      seconds per target
#   CMAKE_BUILD_PARALLEL_LEVEL=1         build jobs (default 2)
#   FUZZ_TARGETS="request_target cli"    only these targets (names without _fuzz)
#   FUZZ_CORPUS=/path                    keep what each target finds in /path/<name>, read first
#                                        on the next run (otherwise it starts from its seeds alone)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="${1:-$top/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS="$flags" \
    -DTAMRINET_FUZZ=ON -DTAMRINET_TESTS=ON >/dev/null
fi
cmake --build "$build" --target fuzz_targets -j"${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

mkdir -p "$build/artifacts"
status=0
for source in "$here"/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" ${name%_fuzz} "* ]]; then
    continue
  fi
  kept=()
  if [ -n "${FUZZ_CORPUS:-}" ]; then
    kept=("$FUZZ_CORPUS/${name%_fuzz}")
    mkdir -p "${kept[0]}"
  fi
  corpus="$(mktemp -d)"
  trap 'rm -rf "$corpus"' EXIT
  # Seeds are written by make_<name>_corpus.py when a target has one.
  if [ -x "$here/make_${name%_fuzz}_corpus.py" ]; then
    python3 "$here/make_${name%_fuzz}_corpus.py" "$corpus"
  fi
  echo "fuzzing $name for ${seconds}s"
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$build/tests/fuzz/$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "${kept[@]}" "$corpus"; then
    echo "fuzz target $name failed; see $build/artifacts/" >&2
    status=1
  fi
  rm -rf "$corpus"
done
exit $status
