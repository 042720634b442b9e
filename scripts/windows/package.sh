#!/usr/bin/env bash
# Packs the built Windows program into its release zip, named after the version it was built as:
#   build-windows/tamrinet-gateway-<version>-windows-x86_64.zip
# holding what scripts/windows/stage-release.sh gathers: the exe, start-gateway.cmd, the Windows
# notes, the licence texts of what the exe links, and the repository's files a user needs beside
# it. Builds the exe first when it is missing. Prints the zip's path.
#   scripts/windows/package.sh [build folder]
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build-windows}" 2>/dev/null && pwd || echo "${1:-$root/build-windows}")"
[ -f "$build/tamrinet-gateway.exe" ] || "$root/scripts/build.sh" windows

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
version="$("$root/scripts/windows/stage-release.sh" "$build" "$stage")"
zipFile="$build/tamrinet-gateway-$version-windows-x86_64.zip"
rm -f "$build"/tamrinet-gateway-*-windows-x86_64.zip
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
