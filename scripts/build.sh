#!/usr/bin/env bash
# Installs what is missing, builds libfdk-aac, libFLAC, TagLib, libebur128, libsoxr and
# libsndfile (once per machine, cached) and then the project into $M4A_BUILD (default: build).
# Arguments: the targets to build (default: all).
# M4A_JOBS sets the parallel build jobs (default: the number of cores).
#
#   scripts/build.sh [--log FILE] [TARGET...]
#
# With --log, everything it prints goes to FILE, and only a failure shows (the end of FILE).
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
case "${1:-}" in -h|--help) help; exit 0 ;; esac
scripts_dir="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" = "--log" ]; then
    log="$2"
    shift 2
    mkdir -p "$(dirname "$log")"
    if ! bash "$scripts_dir/build.sh" "$@" >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "build: failed; the whole log is $log" >&2
        exit 1
    fi
    exit 0
fi
cd "$scripts_dir/.."

build="${M4A_BUILD:-build}"
# One build at a time in a build folder: the scripts build what they need, also while the
# tests of that folder run, some of them side by side. flock holds the lock itself (-o), so no
# process the build leaves running (a wineserver) keeps it.
if [ -z "${M4A_BUILD_LOCKED:-}" ]; then
    mkdir -p "$build"
    M4A_BUILD_LOCKED=1 exec flock -o "$build/.build.lock" bash "$scripts_dir/build.sh" "$@"
fi

bash scripts/setup.sh
fdk_prefix="$(bash scripts/build-fdk-aac.sh | tail -n 1)"
flac_prefix="$(bash scripts/build-flac.sh | tail -n 1)"
taglib_prefix="$(bash scripts/build-taglib.sh | tail -n 1)"
ebur128_prefix="$(bash scripts/build-ebur128.sh | tail -n 1)"
soxr_prefix="$(bash scripts/build-soxr.sh | tail -n 1)"
sndfile_prefix="$(bash scripts/build-sndfile.sh | tail -n 1)"

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
      "-DM4A_FDK_PREFIX=$fdk_prefix" "-DM4A_FLAC_PREFIX=$flac_prefix" \
      "-DM4A_TAGLIB_PREFIX=$taglib_prefix" "-DM4A_EBUR128_PREFIX=$ebur128_prefix" \
      "-DM4A_SOXR_PREFIX=$soxr_prefix" "-DM4A_SNDFILE_PREFIX=$sndfile_prefix"
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" -j "${M4A_JOBS:-$(nproc)}" "${targets[@]}"
