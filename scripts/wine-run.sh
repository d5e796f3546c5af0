#!/usr/bin/env bash
# Runs a Windows program under the project's Wine prefix (the emulator for ctest).
#
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENT...]
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
case "${1:-}" in -h|--help) help; exit 0 ;; esac
[ $# -ge 1 ] || { help >&2; exit 2; }
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
source "$scripts_dir/wine-env.sh"
exec wine "$@"
