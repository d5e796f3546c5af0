#!/usr/bin/env bash
# Runs a Windows program under the project's Wine prefix (the emulator for ctest).
#
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENT...]
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; exit 0 ;; esac
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
source "$scripts_dir/wine-env.sh"
exec wine "$@"
