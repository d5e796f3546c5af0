#!/usr/bin/env bash
# Benchmark (not a test): one music-like 16-bit WAV encoded, in every round, by each contender
# in turn (the order rotating from round to round, so a machine whose speed drifts slows them
# all alike):
#   chain          m4a-encode.exe -q, the plug-in and both modules
#   chain-loud     the same without -q, its stderr the NUL device (what its messages cost)
#   module         enc_aac.dll alone in a tight loop, fed as the plug-in feeds it
#   native-fdk     Debian's native 64-bit libfdk-aac through the tests' driver, set up and fed as
#                  the module feeds the library, the PCM in memory
#   fdkaac         Debian's native fdkaac (its own front end over the same library): same
#                  bitrate and profile, afterburner on, raw frames in an MP4 file; left out,
#                  with a note, where it is not installed
#   ffmpeg         the native `ffmpeg -c:a aac`
#   replay-chain   the chain with an AAC module that replays ready-made frames (no encoding)
#   plugin         the plug-in and the MP4 module alone, in-process, those frames replayed
#   replay-module  the replaying module alone, as module
#   start          m4a-encode.exe --version: a process's start
# (module and replay-module from the module's load to its unload, as the plug-in has it).
# plugin and replay-module last milliseconds, less than a busy machine's hiccups: they take 5
# turns in one process and the fastest of each counts (both warm, both meeting the same state
# of the machine).
# Each round gives ratios of times measured seconds apart; the script prints each round, then
# the median and the spread (lowest .. highest) of each ratio. The module's stream is checked
# identical to the native library's. The last line is the share of the plug-in and MP4 module
# ((plugin - replay-module) / module):
#   plug-in + MP4 module: X % of the encoder (median of N rounds)
#
#   scripts/bench-encode.sh [--channels N] [--rate HZ] [--bitrate KBPS] [--profile lc|he|hev2]
#                           [--seconds S] [--rounds R]
#     defaults: 2 channels, 44100 Hz, 128 kbit/s, AAC LC, 180 s of audio, 7 rounds (at least 5)
#
# Builds what it needs like scripts/encode.sh ($M4A_BUILD, default build; M4A_JOBS).
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
usage() { help >&2; exit 2; }
channels=2 rate=44100 kbps=128 seconds=180 rounds=7 profile=lc
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) help; exit 0 ;;
        --profile)
            [ $# -ge 2 ] && case "$2" in lc|he|hev2) true ;; *) false ;; esac || usage
            profile=$2
            shift 2 ;;
        --channels|--rate|--bitrate|--seconds|--rounds)
            [ $# -ge 2 ] && [ "$2" -gt 0 ] 2>/dev/null || usage
            case "$1" in
                --channels) channels=$2 ;; --rate) rate=$2 ;; --bitrate) kbps=$2 ;;
                --seconds) seconds=$2 ;; --rounds) rounds=$2 ;;
            esac
            shift 2 ;;
        *) usage ;;
    esac
done
[ "$rounds" -ge 5 ] && [ "$channels" -le 8 ] || usage
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
cd "$scripts_dir/.."
build="$(realpath -m "${M4A_BUILD:-build}")"

M4A_BUILD="$build" bash scripts/build.sh --log "$build/bench-build.log" aac_bench fake_enc_aac native_fdk_encode
source "$scripts_dir/wine-env.sh"

work="$build/bench/${channels}ch-${rate}-${kbps}k-${profile}-${seconds}s"
mkdir -p "$work"
wav="$work/input.wav"
if [ ! -f "$wav" ]; then
    # Music-like: a gliding tone of its own in each channel over noise.
    exprs=""
    for c in $(seq 0 $((channels - 1))); do
        exprs="${exprs:+$exprs|}0.25*sin(2*PI*(220+57*$c)*t*(1+0.01*sin(2*PI*0.3*t)))+0.08*(random($c)-0.5)"
    done
    ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc=$exprs:s=$rate:d=$seconds" \
        -c:a pcm_s16le "$work/making.wav"
    mv "$work/making.wav" "$wav"
fi
bitrate=$((kbps * 1000))
native_profile=() fdkaac_profile=2
case "$profile" in
    he) native_profile=(he) fdkaac_profile=5 ;;
    hev2) native_profile=(hev2) fdkaac_profile=29 ;;
esac
have_fdkaac=true
command -v fdkaac >/dev/null || {
    have_fdkaac=false
    echo "bench: no fdkaac (Debian's package, component contrib): its contender is left out" >&2
}

# The plug-in and our MP4 module beside the tests' fake AAC module, which replays ready-made
# frames of the same size (its "adts=" mode), so nothing is encoded.
replay="$work/replay-plugin"
mkdir -p "$replay"
cp "$build/dist/enc_m4a.dll" "$build/dist/libmp4v2.dll" "$replay/"
cp "$build/tests/fakes/enc_aac/enc_aac.dll" "$replay/"
# The frames the module makes: the native library's, which are the same byte for byte.
native="$build/enc_aac/tests/native-fdk-encode"
ffmpeg -nostdin -v error -y -i "$wav" -f s16le -c:a pcm_s16le "$work/input.s16"
"$native" "$channels" "$rate" "$bitrate" "$work/input.s16" "$work/replay.aac" \
    "${native_profile[@]}" >/dev/null
printf 'adts=%s\n' "$(winepath -w "$work/replay.aac")" >"$work/replay-control.txt"
export FAKE_ENC_AAC_CONTROL="$(winepath -w "$work/replay-control.txt")"

# The runs' configuration file (aac_bench names OUTPUT.ini): empty, so the plug-in's default
# bitrate applies where no --bitrate is given; m4a-encode refuses a --config file that is missing.
: >"$work/out.m4a.ini"
w_dist="$(winepath -w "$build/dist")" w_wav="$(winepath -w "$wav")"
w_out="$(winepath -w "$work/out.m4a")" w_plugin="$(winepath -w "$replay/enc_m4a.dll")"
w_stream="$(winepath -w "$work/module.aac")"
# Seconds one contender took, measured by itself (the Windows ones inside Wine, so Wine's own
# start is not counted, except in chain and replay-chain, where it is part of a run): one
# "KIND SECONDS" line for each kind it names.
measure() {
    local stream=""
    case "$1" in
        native-fdk)
            "$native" "$channels" "$rate" "$bitrate" "$work/input.s16" "$work/native.aac" \
                "${native_profile[@]}" | sed -n 's/.*seconds=\([0-9.]*\).*/native-fdk \1/p' ;;
        fdkaac)
            local start end
            start=$(date +%s.%N)
            fdkaac --silent -p "$fdkaac_profile" -b "$bitrate" -a 1 -f 0 -o "$work/fdkaac.m4a" \
                "$wav"
            end=$(date +%s.%N)
            awk -v a="$start" -v b="$end" 'BEGIN { printf "fdkaac %.6f\n", b - a }' ;;
        ffmpeg)
            local start end
            start=$(date +%s.%N)
            ffmpeg -nostdin -v error -y -i "$wav" -c:a aac -b:a "$bitrate" "$work/ffmpeg.m4a"
            end=$(date +%s.%N)
            awk -v a="$start" -v b="$end" 'BEGIN { printf "ffmpeg %.6f\n", b - a }' ;;
        *)
            local repeats=1
            [ "$1" = module ] && [ "$round" -eq 1 ] && stream="$w_stream"
            [ "$1" = plugin,replay-module ] && repeats=5
            wine "$build/enc_aac/bench/aac_bench.exe" --one "$1" "$w_dist" "$w_wav" "$w_out" \
                "$bitrate" "$w_plugin" "$stream" "$repeats" "$profile" | tr -d '\r' |
                sed -n 's/^\([a-z-]*\) seconds=\([0-9.]*\).*/\1 \2/p' ;;
    esac
}

kinds=(chain chain-loud module native-fdk ffmpeg replay-chain plugin,replay-module start)
$have_fdkaac && kinds+=(fdkaac)
printf 'audio: %s s, %s ch, %s Hz, 16 bit; %s kbit/s, %s; %s rounds\n' "$seconds" "$channels" \
    "$rate" "$kbps" "$profile" "$rounds"
: >"$work/rounds.txt"
for round in $(seq "$rounds"); do
    declare -A t=()
    n=${#kinds[@]}
    for i in $(seq 0 $((n - 1))); do
        kind=${kinds[$(((i + round - 1) % n))]}
        while read -r k seconds_taken; do t[$k]=$seconds_taken; done < <(measure "$kind")
    done
    $have_fdkaac || t[fdkaac]=0
    for kind in chain chain-loud module native-fdk ffmpeg replay-chain plugin replay-module start \
        fdkaac; do
        [ -n "${t[$kind]:-}" ] || { echo "bench: $kind failed in round $round" >&2; exit 1; }
    done
    if [ "$round" -eq 1 ]; then
        cmp -s "$work/module.aac" "$work/native.aac" && cmp -s "$work/native.aac" "$work/replay.aac" ||
            { echo "bench: the module's stream differs from the native library's" >&2; exit 1; }
    fi
    # One line per round: the times, then the ratios.
    awk -v r="$round" -v a="$seconds" -v chain="${t[chain]}" -v m="${t[module]}" \
        -v n="${t[native-fdk]}" -v f="${t[ffmpeg]}" -v d="${t[replay-chain]}" -v p="${t[plugin]}" \
        -v g="${t[replay-module]}" -v s="${t[start]}" -v loud="${t[chain-loud]}" \
        -v k="${t[fdkaac]}" -v out="$work/rounds.txt" 'BEGIN {
        printf "round %d: chain %.3f s, chain-loud %.3f s, module %.3f s, native-fdk %.3f s, fdkaac %.3f s, ffmpeg %.3f s, replay-chain %.3f s, plugin %.4f s, replay-module %.4f s, start %.3f s\n", r, chain, loud, m, n, k, f, d, p, g, s
        printf "ratios %.3f %.3f %.4f %.4f %.4f %.4f %.2f %.4f %.4f\n", n / m, f / m, 100 * d / chain, 100 * (d - s) / (chain - s), 100 * p / m, 100 * (p - g) / m, a / chain, loud / chain, k / chain >> out
    }'
    unset t
done

# Median and spread of each ratio over the rounds.
stat() {
    awk -v col="$1" '{ print $(col + 1) }' "$work/rounds.txt" | sort -g | awk '
        { v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%s (%s .. %s)", m, v[1], v[NR] }'
}
median() { stat "$1" | cut -d' ' -f1; }
echo "median (lowest .. highest) of $rounds rounds:"
echo "chain: $(stat 7)x realtime"
echo "chain without -q, stderr to NUL / chain -q: $(stat 8)x the time"
$have_fdkaac && echo "native fdkaac / chain: $(stat 9)x the time (above 1: the chain is faster)"
echo "enc_aac.dll under Wine / native libfdk-aac: $(stat 1)x the speed"
echo "enc_aac.dll / native ffmpeg aac: $(stat 2)x the speed"
echo "everything but the AAC encoder (replay-chain / chain): $(stat 3) %; without the process start: $(stat 4) %"
echo "plug-in + MP4 module with the replaying module (plugin / module): $(stat 5) %"
echo "plug-in + MP4 module alone ((plugin - replay-module) / module): $(stat 6) %"
echo "plug-in + MP4 module: $(median 6) % of the encoder (median of $rounds rounds)"
