#!/usr/bin/env bash
# Builds the gateway and starts it with sensible defaults; arguments are passed to the program.
# When no admin or legacy token is configured, an admin token is created once in a file only this
# user can read, and passed with -admin-token-file. The token itself is never printed. Says which
# version it starts.
#   scripts/run.sh [program options]   for example scripts/run.sh -listen 127.0.0.1:9086
#   scripts/run.sh -h                  this text and, once it is built, the program's options
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  program="$(cd "$(dirname "$0")/.." && pwd)/build/tamrinet-gateway"
  if [ -x "$program" ]; then
    echo
    echo "The program's options ($program -h):"
    "$program" -h 2>&1 | sed 1d
  else
    echo "(scripts/build.sh builds the program; then this lists its options too)"
  fi
  exit 0
fi
cd "$(dirname "$0")/.."
scripts/build.sh build >&2

has_token=""
[ -n "${TAMRINET_ADMIN_TOKEN:-}${TAMRINET_TOKEN:-}" ] && has_token=1
for a in "$@"; do
  case "$a" in
    -admin-token*|--admin-token*|-token*|--token*) has_token=1 ;;
  esac
done

args=("$@")
if [ -z "$has_token" ]; then
  state="${XDG_STATE_HOME:-$HOME/.local/state}/tamrinet"
  mkdir -p "$state"
  chmod 700 "$state"
  file="$state/admin-token"
  if [ ! -s "$file" ]; then
    (umask 077 && head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n' >"$file")
  fi
  chmod 600 "$file"
  echo "admin token: in $file (send it as \"Authorization: Bearer <token>\")" >&2
  args=(-admin-token-file "$file" "${args[@]}")
fi
echo "starting tamrinet gateway $(cat build/generated/version.txt) (build/tamrinet-gateway)" >&2
exec build/tamrinet-gateway "${args[@]}"
