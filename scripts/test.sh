#!/usr/bin/env bash
# One command on a fresh Debian 12 machine: installs what is missing, builds everything and
# runs the whole test suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/wine-env.sh

build="${M4A_BUILD:-build}"
config=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release)
if [ -f scripts/build-ffmpeg.sh ]; then
    # FFmpeg's AAC encoder for our enc_aac.dll: built once per machine, then cached.
    prefix="$(bash scripts/build-ffmpeg.sh | tail -n 1)"
    config+=("-DM4A_FFMPEG_PREFIX=$prefix")
fi

jobs="$(nproc)"
cmake -S . -B "$build" "${config[@]}"
cmake --build "$build" -j "$jobs"

# Tests start many short Wine processes: a running wineserver makes each start cheap.
bash scripts/wine-warm-up.sh
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 1800
