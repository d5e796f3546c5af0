#!/usr/bin/env bash
# Installs what is missing, builds libfdk-aac (once per machine, cached) and then the
# project into $M4A_BUILD (default: build). Arguments: the targets to build (default: all).
# M4A_JOBS sets the parallel build jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
prefix="$(bash scripts/build-fdk-aac.sh | tail -n 1)"

build="${M4A_BUILD:-build}"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
      "-DM4A_FDK_PREFIX=$prefix"
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" -j "${M4A_JOBS:-$(nproc)}" "${targets[@]}"
