#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 and prepares a quiet Wine prefix.
# Idempotent: returns quickly when everything is already there.
#
#   scripts/setup.sh
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
case "${1:-}" in -h|--help) help; exit 0 ;; esac
[ $# -eq 0 ] || { help >&2; exit 2; }
scripts_dir="$(cd "$(dirname "$0")" && pwd)"

PACKAGES=(g++-mingw-w64-i686 mingw-w64-tools wine wine32:i386 xvfb xauth cmake googletest
          ffmpeg flac mediainfo imagemagick fonts-wine dpkg-dev make
          autoconf automake libtool gcc libc6-dev faad python3-mutagen
          gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-libav
          nsis python3)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}" >&2
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Wine prefix lives outside the tree; every test run shares it (tests isolate their own
# folders and TMP), so it is made once per machine.
# Windows and dialogs without a display; pictures use Xvfb with a virtual desktop instead.
source "$scripts_dir/wine-env.sh"
m4a_prepare_wine_prefix
