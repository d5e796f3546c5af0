#!/usr/bin/env bash
# One command on a fresh Debian 12 machine: installs what is missing, builds everything and
# runs the test suite under Wine. Arguments go on to ctest after the defaults
# (-j <cores> -LE large --output-on-failure --timeout 1800); a -j, -L/-LE or --timeout of
# your own replaces the default one.
#
#   scripts/test.sh [CTEST-ARGUMENT...]
#   scripts/test.sh -R WavReader          (only the tests whose names match)
#   scripts/test.sh -L large              (the 4.4 GB file test alone)
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
case "${1:-}" in -h|--help) help; exit 0 ;; esac
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
cd "$scripts_dir/.."

bash scripts/build.sh
source "$scripts_dir/wine-env.sh"

jobs=(-j "${M4A_JOBS:-$(nproc)}")
labels=(-LE large)  # the 4.4 GB file test (label "large") runs only on request
timeout=(--timeout 1800)
for arg in "$@"; do
    case "$arg" in
        -j*|--parallel*) jobs=() ;;
        -L|-LE|-L?*|--label-regex*|--label-exclude*) labels=() ;;
        --timeout*) timeout=() ;;
    esac
done

# Tests start many short Wine processes: a running wineserver makes each start cheap.
bash scripts/wine-warm-up.sh
ctest --test-dir "${M4A_BUILD:-build}" "${jobs[@]}" "${labels[@]}" --output-on-failure \
    "${timeout[@]}" "$@"
