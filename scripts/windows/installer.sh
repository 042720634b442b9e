#!/usr/bin/env bash
# Builds the Windows installer from the built program, named after the version it was built as:
#   build-windows/tamrinet-gateway-<version>-windows-x86_64-setup.exe
# with makensis (Debian's nsis) from scripts/windows/installer.nsi, holding the files of
# scripts/windows/stage-release.sh (those of the zip). Builds the exe first when it is missing.
# Prints the installer's path. How to install, and its switches: README-windows.txt.
#   scripts/windows/installer.sh [build folder]
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build-windows}" 2>/dev/null && pwd || echo "${1:-$root/build-windows}")"
[ -f "$build/tamrinet-gateway.exe" ] || "$root/scripts/build.sh" windows
if ! command -v makensis >/dev/null; then
  echo "installer: makensis is missing (scripts/install-deps.sh windows installs nsis)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
version="$("$here/stage-release.sh" "$build" "$stage")"
# The numeric version: major, minor, patch and the commits past the release tag.
numbers="$(echo "$version" | sed -E 's/^([0-9]+)\.([0-9]+)\.([0-9]+).*/\1.\2.\3/')"
past="$(echo "$version" | sed -nE 's/^[^+]*\+([0-9]+)\.g.*/\1/p')"
numbers="$numbers.${past:-0}"
copyright="$(grep -m1 '^Copyright ' "$root/LICENSE")"

# The installer puts exactly the staged files in place and its uninstaller deletes exactly them,
# folders last and only when empty: never a folder's whole content.
(
  cd "$stage"
  find . -type d | sort | while read -r dir; do
    [ "$dir" = . ] && inside='$INSTDIR' || inside="\$INSTDIR\\$(echo "${dir#./}" | tr / '\\')"
    echo "SetOutPath \"$inside\""
    find "$dir" -mindepth 1 -maxdepth 1 -type f | sort | while read -r file; do
      echo "File \"$stage/${file#./}\""
    done
  done >"$work/install.nsh"
  {
    find . -type f | sort | while read -r file; do
      echo "Delete \"\$INSTDIR\\$(echo "${file#./}" | tr / '\\')\""
    done
    find . -mindepth 1 -type d | sort -r | while read -r dir; do
      echo "RMDir \"\$INSTDIR\\$(echo "${dir#./}" | tr / '\\')\""
    done
  } >"$work/uninstall.nsh"
)
if grep -q '[$"]' <(cd "$stage" && find . | sed 's/^\.//'); then
  echo "installer: a staged file name holds \$ or \", which the installer's script cannot hold" >&2
  exit 1
fi

out="$build/tamrinet-gateway-$version-windows-x86_64-setup.exe"
rm -f "$build"/tamrinet-gateway-*-windows-x86_64-setup.exe
makensis -V2 -NOCD "-DVERSION=$version" "-DNUMBERS=$numbers" "-DCOPYRIGHT=$copyright" \
  "-DSTAGE=$stage" "-DFILES_INSTALL=$work/install.nsh" "-DFILES_UNINSTALL=$work/uninstall.nsh" \
  "-DOUTFILE=$out" "$here/installer.nsi" >"$work/makensis.log" 2>&1 ||
  { cat "$work/makensis.log" >&2; exit 1; }
echo "$out"
