# The project's Wine environment, for the scripts to source (POSIX sh, so the tests' own shell
# snippets source it too; it sets no shell options of its caller's):
#
#   source scripts/wine-env.sh     (from the root; a script names it by its own folder)
#
# One quiet, prompt-free Wine prefix outside the tree: $M4A_WINEPREFIX, default
# ~/.cache/m4a-plugin/wine. Defines m4a_prepare_wine_prefix (makes a prefix once) and
# m4a_link_wine_fonts. Run rather than sourced, it prints this text.
case "$0" in
    *wine-env.sh)
        sed -n '1,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"
        case "${1:-}" in -h|--help) exit 0 ;; *) exit 2 ;; esac ;;
esac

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

# Makes $WINEPREFIX once (boot, fonts, graphics driver) and marks it ready; returns at once for
# a prefix made before. Without an argument the prefix gets Wine's null graphics driver:
# windows and dialogs work with no display at all (the tests). With `desktop WIDTHxHEIGHT` it
# keeps the X11 driver and shows everything in one virtual desktop of that size (pictures under
# Xvfb: captions, and no 2 s per destroyed top-level window).
m4a_prepare_wine_prefix() {
    local marker="$WINEPREFIX/.m4a-ready"
    if [ "${1:-}" = desktop ]; then marker="$WINEPREFIX/.m4a-pictures-ready"; fi
    if [ -f "$WINEPREFIX/system.reg" ] && [ -f "$marker" ]; then return 0; fi
    echo "wine-env: preparing Wine prefix $WINEPREFIX" >&2
    mkdir -p "$WINEPREFIX" || return 1
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || return 1
    if [ "${1:-}" = desktop ]; then
        wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1 &&
            wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$2" /f \
                >/dev/null 2>&1 || return 1
    else
        wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 ||
            return 1
    fi
    m4a_link_wine_fonts
    wineserver -w || return 1
    touch "$marker"
}
