# Sourced by the scripts: one quiet, prompt-free Wine prefix outside the tree.
export WINEPREFIX="${M4A_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin/wine}"
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono/Gecko prompts; no crash debugger (winedbg waits for a person and hangs the run).
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

# Links the font files of Debian's fonts-wine into the prefix, so "MS Sans Serif" is the real
# bitmap face and dialogs have their Windows size.
m4a_link_wine_fonts() {
    local fonts="$WINEPREFIX/drive_c/windows/Fonts" f
    mkdir -p "$fonts"
    for f in $(dpkg -L fonts-wine 2>/dev/null | grep -E '\.(ttf|fon)$'); do
        ln -sf "$f" "$fonts/$(basename "$f")"
    done
}
