#!/usr/bin/env bash
# Starts wineserver (kept alive a while) and Wine's helper processes with stdio detached, so
# the many short Wine processes of a test run start quickly. Never fails: a cold start is only
# slower.
#
#   scripts/wine-warm-up.sh
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
case "${1:-}" in -h|--help) help; exit 0 ;; esac
[ $# -eq 0 ] || { help >&2; exit 2; }
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
source "$scripts_dir/wine-env.sh"
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
exit 0
