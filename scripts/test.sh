#!/usr/bin/env bash
# One command on a fresh Debian 12 machine: installs what is missing, builds everything and
# runs the whole test suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh
source scripts/wine-env.sh

# Tests start many short Wine processes: a running wineserver makes each start cheap.
bash scripts/wine-warm-up.sh
# The 4.4 GB file test (label "large") runs only on request: ctest --test-dir build -L large.
ctest --test-dir "${M4A_BUILD:-build}" -j "${M4A_JOBS:-$(nproc)}" -LE large --output-on-failure --timeout 1800
