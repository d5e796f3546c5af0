# Sourced by the scripts: one quiet, prompt-free Wine prefix outside the tree.
export WINEPREFIX="${M4A_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin/wine}"
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono/Gecko prompts; no crash debugger (winedbg waits for a person and hangs the run).
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
