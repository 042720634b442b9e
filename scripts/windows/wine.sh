#!/usr/bin/env bash
# Runs a Windows program under wine in a wine prefix of its own, made on first use:
#   scripts/windows/wine.sh <wine prefix folder> <program.exe> [arguments]
#   scripts/windows/wine.sh <wine prefix folder> --init    only make the prefix
# The build's emulator for test programs (cmake/windows.cmake). Wine's own diagnostics stay off
# unless WINEDEBUG says otherwise.
set -euo pipefail
if [ $# -eq 0 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
  [ $# -gt 0 ] || exit 2
  exit 0
fi
export WINEPREFIX="$1"
shift
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installation offers: the programs here need neither; no copies of Start-menu
# entries in this machine's own desktop menus.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
if [ ! -f "$WINEPREFIX/.ready" ]; then
  mkdir -p "$WINEPREFIX"
  # Test programs start in parallel; one of them makes the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    wineboot --init >/dev/null 2>&1
    wineserver --wait
    touch "$WINEPREFIX/.ready"
  fi
  exec 9>&-
fi
[ "${1:-}" = --init ] && exit 0
exec wine "$@"
