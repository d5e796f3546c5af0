#!/usr/bin/env bash
# Benchmark (not a test): muxes an hour of real-sized AAC frames through libmp4v2.dll and
# prints, from one run, its time against a raw 64 KiB write loop and against `ffmpeg -c copy`,
# and the writer's memory per frame.
#
#   scripts/bench-mp4.sh [--seconds S]     (default 3600: one hour; the tests mux a few seconds)
#
# Builds what it needs like scripts/encode.sh ($M4A_BUILD, default build; M4A_JOBS).
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
usage() { help >&2; exit 2; }
seconds=3600
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) help; exit 0 ;;
        --seconds) [ $# -ge 2 ] && [ "$2" -gt 0 ] 2>/dev/null || usage; seconds=$2; shift 2 ;;
        *) usage ;;
    esac
done
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
cd "$scripts_dir/.."
build="$(realpath -m "${M4A_BUILD:-build}")"
frames=$((seconds * 44100 / 1024))   # one hour at 44100 Hz: 155039
sample=$((seconds < 60 ? seconds : 60))

M4A_BUILD="$build" bash scripts/build.sh --log "$build/bench-build.log" mp4_bench libmp4v2
source "$scripts_dir/wine-env.sh"
work="$build/bench-mp4"
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# A minute (at most) of real AAC (two tones and noise, stereo, 128 kbit/s); its frame sizes
# repeat.
ffmpeg -nostdin -v error -f lavfi \
    -i "aevalsrc='0.3*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.3*sin(2*PI*(300+20*t)*t)+0.1*(random(1)-0.5)':s=44100:d=$sample" \
    -c:a aac -b:a 128k -f adts "$work/minute.aac"

wine "$build/libmp4v2/bench/mp4_bench.exe" "$(winepath -w "$build/dist/libmp4v2.dll")" \
    "$(winepath -w "$work/minute.aac")" "$(winepath -w "$work")" "$frames" 5 | tr -d '\r' |
    tee "$work/bench.txt"

# ffmpeg -c copy of the same frames as ADTS to .m4a: median of five runs.
times=()
for _ in 1 2 3 4 5; do
    start=$(date +%s.%N)
    ffmpeg -nostdin -v error -y -i "$work/hour.aac" -c copy "$work/ffmpeg.m4a"
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
done
ffmpeg_s=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
module_s=$(sed -n 's/^module_seconds=\([0-9.]*\).*/\1/p' "$work/bench.txt")
raw_s=$(sed -n 's/^raw_seconds=\([0-9.]*\).*/\1/p' "$work/bench.txt")
printf 'ffmpeg_copy_seconds=%.4f (median)\n' "$ffmpeg_s"
awk -v m="$module_s" -v r="$raw_s" -v f="$ffmpeg_s" 'BEGIN {
    printf "ratios: module/raw=%.3f  ffmpeg/module=%.1f\n", m / r, f / m }'
sed -n 's/^peak_memory_bytes=.*bytes_per_frame_beyond_fixed=\([0-9.]*\)/memory: \1 bytes per frame beyond the fixed amount/p' "$work/bench.txt"
