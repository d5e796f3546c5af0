#!/usr/bin/env bash
# Renders the plug-in's configuration page inside a host-like window and saves the pictures
# docs/dialog.png (as it opens), docs/dialog-open.png (bitrate list dropped down) and
# docs/dialog-profile.png (profile list dropped down).
#
#   scripts/render-dialog.sh [FOLDER]     (default docs/)
#
# Runs under Xvfb with Wine's X11 driver and a virtual desktop, in a Wine prefix of its own
# (M4A_PICTURE_PREFIX, default ~/.cache/m4a-plugin/wine-pictures): the tests' prefix keeps its
# display-less driver. Builds what it needs like scripts/encode.sh ($M4A_BUILD, default build;
# M4A_JOBS).
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
case "${1:-}" in -h|--help) help; exit 0 ;; esac
[ $# -le 1 ] || { help >&2; exit 2; }
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
cd "$scripts_dir/.."
root="$(pwd)"

build="$(realpath -m "${M4A_BUILD:-build}")"
out="${1:-$root/docs}"
# Before the picture prefix is chosen: the build's set-up prepares the tests' prefix.
M4A_BUILD="$build" bash scripts/build.sh --log "$build/render-dialog-build.log" enc_m4a dialog_viewer
shared_prefix="$(source "$scripts_dir/wine-env.sh" && echo "$WINEPREFIX")"
export M4A_WINEPREFIX="${M4A_PICTURE_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin/wine-pictures}"
source "$scripts_dir/wine-env.sh"
if [ "$(realpath -m "$WINEPREFIX")" = "$(realpath -m "$shared_prefix")" ]; then
    echo "render-dialog: the picture prefix must not be the tests' prefix ($shared_prefix)" >&2
    exit 1
fi

viewer="$build/config/tests/dialog_viewer.exe"
plugin="$build/dist/enc_m4a.dll"

width=640
height=480
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
    wineserver -k >/dev/null 2>&1 || true   # this script's own prefix only
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "render-dialog: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# One virtual desktop the size of the screen: a captioned host window, quick teardown.
m4a_prepare_wine_prefix desktop "${width}x${height}"

mkdir -p "$out"
shoot() {  # picture-name [viewer options...]
    local name="$1"
    shift
    rm -f "$work/ready" "$work/quit"
    wine "$viewer" "$(winepath -w "$plugin")" "$(winepath -w "$work/host.ini")" \
        "$(winepath -w "$work/ready")" "$(winepath -w "$work/quit")" "$@" \
        >"$work/viewer.log" 2>&1 &
    local viewer_pid=$!
    for _ in $(seq 300); do [ -s "$work/ready" ] && break; sleep 0.1; done
    if [ ! -s "$work/ready" ]; then
        cat "$work/viewer.log" >&2
        echo "render-dialog: the viewer did not get ready" >&2
        exit 1
    fi
    sleep 0.5
    import -window root "$work/screen.png"
    # The host window and a few pixels around it.
    local geometry
    geometry="$(tr -d '\r\n' <"$work/ready")"
    convert "$work/screen.png" -crop "$geometry" +repage -bordercolor '#3a6ea5' -border 8 \
        "$out/$name"
    touch "$work/quit"
    wait "$viewer_pid" || true
    echo "render-dialog: $out/$name ($geometry)"
}

shoot dialog.png
shoot dialog-open.png --open
shoot dialog-profile.png --open-profile
