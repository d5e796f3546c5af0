#!/usr/bin/env bash
# One command on a fresh Debian 12 machine: installs what is missing, builds everything and
# runs the whole test suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh
source scripts/wine-env.sh

# Tests start many short Wine processes: a running wineserver makes each start cheap.
bash scripts/wine-warm-up.sh
ctest --test-dir "${M4A_BUILD:-build}" -j "${M4A_JOBS:-$(nproc)}" --output-on-failure --timeout 1800
