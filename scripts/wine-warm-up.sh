#!/usr/bin/env bash
# Starts wineserver (kept alive a while) and Wine's helper processes with stdio detached.
source "$(dirname "$0")/wine-env.sh"
wineserver -p60 </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
exit 0
