#!/usr/bin/env bash
# Encodes a WAV file to .m4a with the plug-in, on a fresh Debian 12 machine in one command:
# installs what is missing, builds the libraries (once, cached) and the project, then
# runs m4a-encode.exe with the plug-in and both companion modules under Wine.
#
#   scripts/encode.sh [--bitrate KBPS] [INPUT.wav [OUTPUT.m4a]]
#
# Without INPUT a 10-second stereo WAV is synthesised (build/encode/example.wav). OUTPUT
# defaults to INPUT with the extension .m4a. The build folder is $M4A_BUILD (default: build);
# M4A_JOBS sets the parallel build jobs (default: the number of cores).
set -euo pipefail

help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
usage() { help >&2; exit 2; }
scripts_dir="$(cd "$(dirname "$0")" && pwd)"

bitrate=""
while [ $# -gt 0 ]; do
    case "$1" in
        --bitrate) [ $# -ge 2 ] || usage; bitrate="$2"; shift 2 ;;
        -h|--help) help; exit 0 ;;
        --) shift; break ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -le 2 ] || usage
input="${1:-}"
output="${2:-}"
if [ -n "$input" ]; then
    [ -f "$input" ] || { echo "encode: no such file: $input" >&2; exit 1; }
    input="$(realpath "$input")"
fi
if [ -n "$output" ]; then output="$(realpath -m "$output")"; fi

cd "$scripts_dir/.."
build="$(realpath -m "${M4A_BUILD:-build}")"

echo "encode: setting up and building the plug-in and its modules in $build" >&2
M4A_BUILD="$build" bash scripts/build.sh --log "$build/encode-build.log" enc_m4a libmp4v2 enc_aac m4a-encode
source "$scripts_dir/wine-env.sh"
dist="$build/dist"

if [ -z "$input" ]; then
    mkdir -p "$build/encode"
    input="$build/encode/example.wav"
    # A chord on the left, its fifth on the right, and a little noise: something to listen to.
    ffmpeg -nostdin -v error -y \
        -f lavfi -i "sine=frequency=220:duration=10:sample_rate=44100" \
        -f lavfi -i "sine=frequency=330:duration=10:sample_rate=44100" \
        -f lavfi -i "anoisesrc=duration=10:sample_rate=44100:color=pink:amplitude=0.05" \
        -filter_complex "[0][2]amix=inputs=2:normalize=0[l];[1][2]amix=inputs=2:normalize=0[r];[l][r]join=inputs=2:channel_layout=stereo" \
        -c:a pcm_s16le "$input"
    echo "encode: no input given; synthesised $input" >&2
fi
[ -n "$output" ] || output="${input%.*}.m4a"

args=()
[ -z "$bitrate" ] || args+=(--bitrate "$bitrate")
wine "$dist/m4a-encode.exe" "${args[@]}" "$(winepath -w "$input")" "$(winepath -w "$output")"

field() { ffprobe -v error -select_streams a:0 -show_entries "$1" -of default=nw=1:nk=1 "$output"; }
# The stream's duration is the edit's (the input's exact length); the container's spans the whole media.
duration="$(field stream=duration)"
channels="$(field stream=channels)"
rate="$(field stream=sample_rate)"
kbps="$(field stream=bit_rate)"
profile="$(field stream=profile)"
echo "$output"
printf '  AAC %s, %s channel(s), %s Hz, %.3f s, %d kbit/s\n' \
    "$profile" "$channels" "$rate" "$duration" "$(( ${kbps:-0} / 1000 ))"
