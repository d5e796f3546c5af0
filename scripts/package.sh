#!/usr/bin/env bash
# Makes the release from a clean build: installs what is missing, builds the libraries (once,
# cached), then cleans the build folder $M4A_BUILD (default: build) and builds the shipped
# modules and the release anew. Leaves, with VERSION from CMakeLists.txt's project(VERSION):
#
#   build/dist/m4a-aac-plugin-VERSION-win32.zip    plugin\, m4a-encode\, README.txt, licences
#   build/dist/m4a-aac-plugin-VERSION-setup.exe    the installer (silent: /S /D=FOLDER)
#
# and prints their paths. Two runs on the same tree give the same bytes. M4A_JOBS sets the
# parallel build jobs (default: the number of cores).
#
#   scripts/package.sh [--log FILE]
#
# With --log, the build's output goes to FILE, and only a failure shows (the end of FILE).
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
log=()
case "${1:-}" in
    -h|--help) help; exit 0 ;;
    --log) [ $# -eq 2 ] || { help >&2; exit 2; }; log=(--log "$2") ;;
    "") ;;
    *) help >&2; exit 2 ;;
esac
cd "$scripts_dir/.."
build="$(realpath -m "${M4A_BUILD:-build}")"

# Nothing of an earlier build may reach the release: its outputs go, its cache of the
# configuration stays (the next configure checks it anew).
if [ -f "$build/CMakeCache.txt" ]; then
    echo "package: cleaning $build" >&2
    cmake --build "$build" --target clean
fi
rm -rf "$build/dist" "$build/link-maps"
echo "package: building the release in $build" >&2
M4A_BUILD="$build" bash scripts/build.sh "${log[@]}" release

version="$(sed -n 's/^project(m4a_plugin VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)"
for made in "$build/dist/m4a-aac-plugin-$version-win32.zip" \
            "$build/dist/m4a-aac-plugin-$version-setup.exe"; do
    [ -f "$made" ] || { echo "package: $made was not made" >&2; exit 1; }
    echo "$made"
done
