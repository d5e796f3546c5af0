#!/usr/bin/env bash
# Times the default test run of two built trees side by side: rounds alternate between them
# (old, new, old, new, ...), each tree with a fresh copy of the Wine prefix of its own, and it
# prints every round's wall times and the median of the ratios new/old. One uncounted round of
# each comes first, so both start with ctest's own timings of the tests (it starts the longest
# first) and a warm file cache.
#
#   scripts/bench-tests.sh [--rounds N] [-j JOBS] OLD-TREE [NEW-TREE]
#
# NEW-TREE defaults to this tree; both need a built ./build (scripts/build.sh). JOBS defaults
# to the cores, as in scripts/test.sh. Every run must pass; a failing run stops the script.
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
rounds=5
jobs="$(nproc)"
trees=()
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) help; exit 0 ;;
        --rounds) rounds="$2"; shift 2 ;;
        -j) jobs="$2"; shift 2 ;;
        -j*) jobs="${1#-j}"; shift ;;
        -*) help >&2; exit 2 ;;
        *) trees+=("$(cd "$1" && pwd)"); shift ;;
    esac
done
[ ${#trees[@]} -eq 1 ] && trees+=("$(cd "$scripts_dir/.." && pwd)")
[ ${#trees[@]} -eq 2 ] || { help >&2; exit 2; }

source "$scripts_dir/wine-env.sh"
source_prefix="$WINEPREFIX"
[ -f "$source_prefix/system.reg" ] || { echo "bench-tests: no Wine prefix at $source_prefix" >&2; exit 1; }
work="$(mktemp -d /tmp/bench-tests.XXXXXX)"
trap 'for p in "$work"/prefix-*; do [ -d "$p" ] && WINEPREFIX="$p" wineserver -k 2>/dev/null; done; rm -rf "$work"' EXIT

# One full default run of tree $1 (named $2) with a fresh prefix; prints its wall seconds.
run() {
    local tree="$1" name="$2" prefix="$work/prefix-$2" start end
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
    cp -a "$source_prefix" "$prefix"
    (
        export M4A_WINEPREFIX="$prefix"
        source "$tree/scripts/wine-env.sh"
        bash "$tree/scripts/wine-warm-up.sh"
        start=$(date +%s.%N)
        if ! ctest --test-dir "$tree/build" -j "$jobs" -LE large --timeout 1800 \
            >"$work/$name.log" 2>&1; then
            tail -n 30 "$work/$name.log" >&2
            echo "bench-tests: the run in $tree failed" >&2
            exit 1
        fi
        end=$(date +%s.%N)
        echo "$end - $start" | bc
    )
}

echo "old: ${trees[0]}"
echo "new: ${trees[1]}"
echo "jobs: $jobs, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
run "${trees[0]}" old >/dev/null
run "${trees[1]}" new >/dev/null
ratios=()
for ((i = 1; i <= rounds; i++)); do
    old=$(run "${trees[0]}" old)
    new=$(run "${trees[1]}" new)
    ratio=$(echo "scale=4; $new / $old" | bc)
    ratios+=("$ratio")
    printf 'round %d: old %6.2f s  new %6.2f s  new/old %.3f  (load %s)\n' "$i" "$old" "$new" \
        "$ratio" "$(cut -d' ' -f1 /proc/loadavg)"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {
    printf "%.3f\n", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
echo "median new/old over $rounds rounds: $median"
