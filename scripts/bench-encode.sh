#!/usr/bin/env bash
# Benchmark (not a test): one 5-minute stereo WAV encoded (a) through m4a-encode.exe, the
# plug-in and both modules, (b) by enc_aac.dll alone in a tight loop, (c) by the native
# `ffmpeg -c:a aac`, (d) as (a) with an AAC module that replays ready-made frames, (e) the
# plug-in and MP4 module alone, driven in-process with those frames, and (f) by Debian's native
# 64-bit libfdk-aac through the tests' driver (native-fdk-encode, set up and fed as the module
# feeds the library, the PCM in memory as for (b)): the realtime factor of each, the module
# against the native library, and the share of the plug-in and MP4 module, measured directly.
#
#   scripts/bench-encode.sh [RUNS]     (default 3; the fastest run of each kind counts)
#
# Builds what it needs like scripts/encode.sh ($M4A_BUILD, default build; M4A_JOBS).
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
case "${1:-}" in -h|--help) help; exit 0 ;; esac
[ $# -eq 0 ] || { [ $# -eq 1 ] && [ "$1" -gt 0 ] 2>/dev/null; } || { help >&2; exit 2; }
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
runs="${1:-3}"
cd "$scripts_dir/.."
build="$(realpath -m "${M4A_BUILD:-build}")"

M4A_BUILD="$build" bash scripts/build.sh --log "$build/bench-build.log" aac_bench fake_enc_aac native_fdk_encode
source "$scripts_dir/wine-env.sh"

work="$build/bench"
mkdir -p "$work"
wav="$work/five-minutes.wav"
if [ ! -f "$wav" ]; then
    # Music-like: tones that move, over pink noise; 300 s, 44.1 kHz, stereo, 16 bit.
    ffmpeg -nostdin -v error -y \
        -f lavfi -i "sine=frequency=220:beep_factor=3:duration=300:sample_rate=44100" \
        -f lavfi -i "sine=frequency=277:beep_factor=2:duration=300:sample_rate=44100" \
        -f lavfi -i "anoisesrc=duration=300:sample_rate=44100:color=pink:amplitude=0.1" \
        -filter_complex "[0][2]amix=inputs=2:normalize=0[l];[1][2]amix=inputs=2:normalize=0[r];[l][r]join=inputs=2:channel_layout=stereo" \
        -c:a pcm_s16le "$wav"
fi

bitrate=128000
# For (d) and (e): the plug-in and our MP4 module beside the tests' fake AAC module, which replays
# ready-made frames of the same size (its "adts=" mode), so nothing is encoded.
replay="$work/replay-plugin"
mkdir -p "$replay"
cp "$build/dist/enc_m4a.dll" "$build/dist/libmp4v2.dll" "$replay/"
cp "$build/tests/fakes/enc_aac/enc_aac.dll" "$replay/"
# The frames the module makes: the native library's, which are the same byte for byte.
native="$build/aac_encoder/tests/native-fdk-encode"
ffmpeg -nostdin -v error -y -i "$wav" -f s16le -c:a pcm_s16le "$work/five-minutes.s16"
"$native" 2 44100 "$bitrate" "$work/five-minutes.s16" "$work/replay.aac" >/dev/null
printf 'adts=%s\n' "$(winepath -w "$work/replay.aac")" >"$work/replay-control.txt"
FAKE_ENC_AAC_CONTROL="$(winepath -w "$work/replay-control.txt")" \
    wine "$build/aac_encoder/bench/aac_bench.exe" "$(winepath -w "$build/dist")" \
    "$(winepath -w "$wav")" "$(winepath -w "$work/out.m4a")" "$runs" "$bitrate" \
    "$(winepath -w "$replay/enc_m4a.dll")" | tee "$work/bench-windows.txt"

best=""
for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    ffmpeg -nostdin -v error -y -i "$wav" -c:a aac -b:a "$bitrate" "$work/native.m4a"
    t=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    best=$(awk -v t="$t" -v b="${best:-1e9}" 'BEGIN { print (t < b) ? t : b }')
done
ffmpeg_s="$best"
awk -v t="$best" 'BEGIN { printf "(c) native ffmpeg -c:a aac:          %.3f s  %.1fx realtime\n", t, 300 / t }'

best=""
for _ in $(seq "$runs"); do
    t=$("$native" 2 44100 "$bitrate" "$work/five-minutes.s16" "$work/native.aac" |
        sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
    best=$(awk -v t="$t" -v b="${best:-1e9}" 'BEGIN { print (t < b) ? t : b }')
done
cmp -s "$work/native.aac" "$work/replay.aac" || { echo "bench: the native runs differ" >&2; exit 1; }
awk -v t="$best" 'BEGIN { printf "(f) native libfdk-aac (64-bit):       %.3f s  %.1fx realtime\n", t, 300 / t }'

# Side by side: the module against its peers, the plug-in and MP4 module against the module.
read -r audio chain module plugin fake < <(sed -n 's/^times: audio=\([^ ]*\) chain=\([^ ]*\) module=\([^ ]*\) plugin=\([^ ]*\) fake=\([^ ]*\)$/\1 \2 \3 \4 \5/p' "$work/bench-windows.txt")
awk -v a="$audio" -v chain="$chain" -v m="$module" -v p="$plugin" -v g="$fake" -v n="$best" -v f="$ffmpeg_s" 'BEGIN {
    printf "realtime factors: chain %.1fx, enc_aac.dll %.1fx, native libfdk-aac %.1fx, native ffmpeg aac %.1fx\n", a / chain, a / m, a / n, a / f
    printf "enc_aac.dll under Wine / native libfdk-aac: %.3fx the speed\n", n / m
    printf "enc_aac.dll / native ffmpeg aac: %.2fx the speed\n", f / m
    printf "plug-in + MP4 module (e) / enc_aac.dll (b): %.2f %%; without the replaying module (e - g): %.2f %%\n", 100 * p / m, 100 * (p - g) / m
}'
