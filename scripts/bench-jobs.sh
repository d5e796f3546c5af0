#!/usr/bin/env bash
# Benchmark (not a test): one batch of FILES generated inputs of SECONDS each, encoded by
# m4a-encode.exe (the plug-in and both real modules) with --jobs 1 and with --jobs JOBS, in
# alternating rounds within one run (the order swapping each round, so a machine whose speed
# drifts slows both alike). Half the inputs are WAV files, half FLAC files of the same samples.
# Every output of every run is checked with ffprobe to state exactly the input's length, and
# with mutagen to carry the album given and the encoder item. Where Debian's native fdkaac is
# installed, each round also runs it JOBS at a time over the same number of WAV files (the same
# samples; it reads no FLAC), at the same bitrate, each output checked for its length. Prints
# each round, then the median and the spread of the ratios:
#   jobs JOBS vs native fdkaac xJOBS: X the time (median of R rounds; lowest .. highest)
#   of that, one process start (--version) / native fdkaac xJOBS: X (...)
#   jobs JOBS vs 1: throughput X (median of R rounds; lowest .. highest)
# Short files (--seconds 10) measure what each file costs beside its encoding.
# Wine's server is kept running for the whole benchmark (as Windows keeps its own services):
# otherwise a run seconds after the last one boots Wine again (about 0.6 s), which neither a
# Windows machine nor native fdkaac pays. The process start is still in every run; its time
# (`m4a-encode --version`) is printed with each round.
#
#   scripts/bench-jobs.sh [--files N] [--seconds S] [--jobs J] [--rounds R]
#     defaults: 64 files of 300 s (stereo, 44100 Hz, 16 bits), 8 jobs, 3 rounds
#
# The inputs are hard links to two generated files (a gliding tone over noise, as WAV and as
# FLAC): the encoders see distinct files, the disk holds two. Builds what it needs like scripts/encode.sh ($M4A_BUILD,
# default build; M4A_JOBS).
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
usage() { help >&2; exit 2; }
files=64 seconds=300 jobs=8 rounds=3
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) help; exit 0 ;;
        --files|--seconds|--jobs|--rounds)
            [ $# -ge 2 ] && [ "$2" -gt 0 ] 2>/dev/null || usage
            case "$1" in
                --files) files=$2 ;; --seconds) seconds=$2 ;; --jobs) jobs=$2 ;;
                --rounds) rounds=$2 ;;
            esac
            shift 2 ;;
        *) usage ;;
    esac
done
[ "$jobs" -le 64 ] || usage
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
cd "$scripts_dir/.."
build="$(realpath -m "${M4A_BUILD:-build}")"

M4A_BUILD="$build" bash scripts/build.sh --log "$build/bench-build.log" enc_m4a libmp4v2 enc_aac m4a-encode
source "$scripts_dir/wine-env.sh"

rate=44100
work="$build/bench/jobs-${files}x${seconds}s"
mkdir -p "$work/in"
base="$work/base.wav"
if [ ! -f "$base" ]; then
    exprs="0.25*sin(2*PI*220*t*(1+0.01*sin(2*PI*0.3*t)))+0.08*(random(0)-0.5)"
    exprs="$exprs|0.25*sin(2*PI*277*t*(1+0.01*sin(2*PI*0.3*t)))+0.08*(random(1)-0.5)"
    ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc=$exprs:s=$rate:d=$seconds" \
        -c:a pcm_s16le "$work/making.wav"
    mv "$work/making.wav" "$base"
fi
flac="$work/base.flac"
if [ ! -f "$flac" ]; then
    ffmpeg -nostdin -v error -y -i "$base" -c:a flac "$work/making.flac"
    mv "$work/making.flac" "$flac"
fi
expected=$((seconds * rate))
rm -f "$work/in/"*.wav "$work/in/"*.flac
for i in $(seq -w 1 "$files"); do
    if [ $((10#$i % 2)) -eq 1 ]; then from="$base" to="$work/in/track$i.wav"
    else from="$flac" to="$work/in/track$i.flac"; fi
    ln "$from" "$to" 2>/dev/null || cp "$from" "$to"
done

have_fdkaac=true
command -v fdkaac >/dev/null || {
    have_fdkaac=false
    echo "bench-jobs: no fdkaac (Debian's package, component contrib): no contender of it" >&2
}
mkdir -p "$work/in-wav"
rm -f "$work/in-wav/"*.wav
for i in $(seq -w 1 "$files"); do
    ln "$base" "$work/in-wav/track$i.wav" 2>/dev/null || cp "$base" "$work/in-wav/track$i.wav"
done
# Wall seconds of native fdkaac over the WAV files, `$1` processes at a time.
run_fdkaac() {
    local out="$work/out-fdkaac" start end f length
    rm -rf "$out"
    mkdir -p "$out"
    start=$(date +%s.%N)
    printf '%s\n' "$work/in-wav/"*.wav | xargs -P "$1" -I{} sh -c \
        'fdkaac --silent -b 128000 -a 1 -f 0 -o "$1/$(basename "$2" .wav).m4a" "$2"' _ "$out" {} ||
        { echo "bench-jobs: fdkaac failed" >&2; exit 1; }
    end=$(date +%s.%N)
    for f in "$out"/*.m4a; do
        length=$(ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 "$f")
        [ "$length" -ge "$expected" ] ||
            { echo "bench-jobs: fdkaac's $f holds $length samples, not $expected" >&2; exit 1; }
    done
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

# One server for every run of this benchmark: a Wine process waits on this script's fd 9 and
# ends with it.
exec 9> >(exec wine cmd /c pause >/dev/null 2>&1)
w_exe="$(winepath -w "$build/dist/m4a-encode.exe")"
w_in="$(winepath -w "$work/in")"
# Wall seconds of one batch with `$1` jobs, its outputs checked afterwards.
run() {
    local out="$work/out-$1" start end w_out
    rm -rf "$out"
    mkdir -p "$out"
    w_out="$(winepath -w "$out")"  # a Wine process of its own: not part of the time
    start=$(date +%s.%N)
    wine "$w_exe" -q --bitrate 128 --album Bench --jobs "$1" -o "$w_out" "$w_in" ||
        { echo "bench-jobs: m4a-encode --jobs $1 failed" >&2; exit 1; }
    end=$(date +%s.%N)
    local made=0 f length
    for f in "$out"/*.m4a; do
        length=$(ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 "$f")
        [ "$length" = "$expected" ] ||
            { echo "bench-jobs: $f states $length samples, not $expected" >&2; exit 1; }
        made=$((made + 1))
    done
    [ "$made" -eq "$files" ] || { echo "bench-jobs: $made outputs, not $files" >&2; exit 1; }
    /usr/bin/python3 -c "import sys, mutagen.mp4
for path in sys.argv[1:]:
    tags = mutagen.mp4.MP4(path).tags
    if tags.get('\xa9alb') != ['Bench'] or not tags.get('\xa9too'):
        sys.exit('bench-jobs: %s is not tagged' % path)" "$out"/*.m4a >&2 || exit 1
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

# Wall seconds of one process's start: `m4a-encode --version`.
run_start() {
    local start end
    start=$(date +%s.%N)
    wine "$w_exe" --version >/dev/null || { echo "bench-jobs: --version failed" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

echo "bench-jobs: $files files of $seconds s, --jobs 1 vs --jobs $jobs, $rounds rounds" >&2
ratios=() natives=() starts=()
for round in $(seq 1 "$rounds"); do
    native=0
    if [ $((round % 2)) -eq 1 ]; then
        one=$(run 1); many=$(run "$jobs"); if $have_fdkaac; then native=$(run_fdkaac "$jobs"); fi
    else
        if $have_fdkaac; then native=$(run_fdkaac "$jobs"); fi; many=$(run "$jobs"); one=$(run 1)
    fi
    begin=$(run_start)
    ratio=$(awk -v a="$one" -v b="$many" 'BEGIN { printf "%.2f", a / b }')
    audio=$((files * seconds))
    printf 'round %d: jobs 1 %.2f s (%.0fx realtime), jobs %d %.2f s (%.0fx realtime): %sx' \
        "$round" "$one" "$(awk -v a="$audio" -v t="$one" 'BEGIN { print a / t }')" "$jobs" \
        "$many" "$(awk -v a="$audio" -v t="$many" 'BEGIN { print a / t }')" "$ratio"
    printf '; start %.3f s' "$begin"
    if $have_fdkaac; then
        natives+=("$(awk -v a="$many" -v b="$native" 'BEGIN { printf "%.3f", a / b }')")
        starts+=("$(awk -v a="$begin" -v b="$native" 'BEGIN { printf "%.3f", a / b }')")
        printf '; fdkaac x%d %.3f s, jobs %d / fdkaac %s' "$jobs" "$native" "$jobs" "${natives[-1]}"
    fi
    printf '\n'
    ratios+=("$ratio")
done
# "LABEL UNIT" and the values: the median, the rounds and the spread.
summary() {
    local label="$1" unit="$2"
    shift 2
    printf '%s\n' "$@" | sort -g | awk -v label="$label" -v unit="$unit" -v n="$rounds" '
        { r[NR] = $1 }
        END {
            median = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
            printf "%s %.3f%s (median of %d rounds; %.3f .. %.3f)\n", label, median, unit, n,
                   r[1], r[NR]
        }'
}
if $have_fdkaac; then
    summary "jobs $jobs vs native fdkaac x$jobs:" "x the time" "${natives[@]}"
    summary "of that, one process start (--version) / native fdkaac x$jobs:" "x" "${starts[@]}"
fi
summary "jobs $jobs vs 1: throughput" x "${ratios[@]}"
