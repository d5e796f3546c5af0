#!/usr/bin/env bash
# Builds FFmpeg's AAC encoder (static libavcodec + libavutil for i686-w64-mingw32) from the
# distribution's own `ffmpeg` source package, for enc_aac.dll.
#
# The result is cached outside the tree in a prefix keyed by the source version and a hash of
# the configure flags; when that prefix exists, nothing is built. All logs go to stderr; the
# last line of stdout is the prefix:
#     prefix=$(scripts/build-ffmpeg.sh)
#     cmake ... -DM4A_FFMPEG_PREFIX="$prefix"
#
# Environment: M4A_FFMPEG_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin/ffmpeg),
# M4A_JOBS (parallel make jobs, default: the number of cores).
set -euo pipefail
exec 3>&1 1>&2  # fd 3: the one result line; everything else is a log

CACHE="${M4A_FFMPEG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin/ffmpeg}"
JOBS="${M4A_JOBS:-$(nproc)}"
CROSS=i686-w64-mingw32-
SOURCES_D=/etc/apt/sources.list.d
OUR_SOURCES="$SOURCES_D/m4a-plugin-deb-src"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { echo "build-ffmpeg: $*" >&2; }

# Only the AAC encoder and what it needs; no programs, no autodetected system libraries, so
# the DLL built over it imports nothing but system DLLs.
FLAGS=(--target-os=mingw32 --arch=x86 --cross-prefix="$CROSS" --enable-cross-compile
       --pkg-config=false --disable-autodetect --disable-everything --enable-encoder=aac
       --disable-programs --disable-doc --disable-avformat --disable-avdevice
       --disable-avfilter --disable-swscale --disable-swresample --disable-postproc
       --disable-network --enable-static --disable-shared)
if ! command -v nasm >/dev/null 2>&1; then
    log "nasm not found: building without x86 assembly"
    FLAGS+=(--disable-x86asm)
fi

for tool in "${CROSS}gcc" apt-get dpkg-source flock sha256sum make; do
    command -v "$tool" >/dev/null 2>&1 || { log "missing $tool (run scripts/setup.sh)"; exit 1; }
done

codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"

has_deb_src() {
    grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list "$SOURCES_D"/*.list ||
        grep -Eiqs '^[[:space:]]*Types:.*[[:space:]]deb-src([[:space:]]|$)' "$SOURCES_D"/*.sources
}

# deb-src twins of the machine's own binary entries for this release (same URIs, suites,
# components and options), so the source package comes from wherever the binaries do.
derive_deb_src() {
    local tmp
    tmp="$(mktemp -d)"
    # One-line form: "deb [options] URI suite components..."
    if [ -f /etc/apt/sources.list ] || compgen -G "$SOURCES_D/*.list" >/dev/null; then
        cat /etc/apt/sources.list "$SOURCES_D"/*.list 2>/dev/null |
            awk -v rel="$codename" '
                $1 == "deb" {
                    suite = ($2 ~ /^\[/) ? "" : $3
                    for (i = 2; i <= NF; i++) if ($i ~ /\]$/) { suite = $(i + 2); break }
                    if (rel == "" || index(suite, rel) == 1) { $1 = "deb-src"; print }
                }' >"$tmp/list"
    fi
    # deb822 form: stanzas separated by blank lines.
    if compgen -G "$SOURCES_D/*.sources" >/dev/null; then
        for f in "$SOURCES_D"/*.sources; do cat "$f"; echo; done |
            awk -v rel="$codename" '
                function flush() {
                    if (stanza != "" && isdeb && (rel == "" || relmatch) && enabled)
                        printf "%s\n", stanza
                    stanza = ""; isdeb = 0; relmatch = 0; enabled = 1
                }
                BEGIN { enabled = 1 }
                /^[[:space:]]*#/ { next }
                /^[[:space:]]*$/ { flush(); next }
                {
                    line = $0
                    if (tolower($1) == "types:") {
                        for (i = 2; i <= NF; i++) if ($i == "deb") isdeb = 1
                        line = "Types: deb-src"
                    } else if (tolower($1) == "suites:") {
                        for (i = 2; i <= NF; i++) if (index($i, rel) == 1) relmatch = 1
                    } else if (tolower($1) == "enabled:" && tolower($2) == "no") {
                        enabled = 0
                    }
                    stanza = stanza line "\n"
                }
                END { flush() }' >"$tmp/sources"
    fi
    if [ -s "$tmp/list" ]; then
        log "adding deb-src entries: $OUR_SOURCES.list"
        $SUDO install -m 644 "$tmp/list" "$OUR_SOURCES.list"
    fi
    if [ -s "$tmp/sources" ]; then
        log "adding deb-src entries: $OUR_SOURCES.sources"
        $SUDO install -m 644 "$tmp/sources" "$OUR_SOURCES.sources"
    fi
    rm -rf "$tmp"
    has_deb_src || { log "no apt entry to derive a deb-src entry from"; exit 1; }
}

# Newest version of the ffmpeg source package apt knows about (empty when none).
source_version() {
    apt-cache showsrc --only-source ffmpeg 2>/dev/null |
        awk '/^Version:/ { print $2 }' | {
            best=""
            while read -r v; do
                if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
            done
            echo "$best"
        }
}

flags_hash="$(printf '%s\n' "${FLAGS[@]}" "$(${CROSS}gcc -dumpversion)" | sha256sum | cut -c1-12)"
prefix_for() { echo "$CACHE/ffmpeg-${1//:/_}-$flags_hash"; }
done_marker=".m4a-complete"

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9  # one build at a time; a second caller then finds the prefix made

version=""
if has_deb_src; then version="$(source_version)"; fi
if [ -n "$version" ] && [ -f "$(prefix_for "$version")/$done_marker" ]; then
    echo "$(prefix_for "$version")" >&3
    exit 0
fi

has_deb_src || derive_deb_src
log "apt-get update"
$SUDO apt-get update -qq || log "apt-get update reported errors; trying the source anyway"
version="$(source_version)"
[ -n "$version" ] || { log "apt knows no ffmpeg source package"; exit 1; }
prefix="$(prefix_for "$version")"
if [ -f "$prefix/$done_marker" ]; then
    echo "$prefix" >&3
    exit 0
fi

upstream="${version#*:}"
download="$CACHE/src/ffmpeg-${version//:/_}"
if ! compgen -G "$download/*.dsc" >/dev/null; then
    log "downloading the ffmpeg $version source package"
    rm -rf "$download.part" && mkdir -p "$download.part"
    (cd "$download.part" && apt-get source -qq --download-only "ffmpeg=$version") >&2
    rm -rf "$download" && mv "$download.part" "$download"
fi

work="$CACHE/work/$(basename "$prefix")"
rm -rf "$work" && mkdir -p "$work"
log "unpacking into $work"
dpkg-source --no-check -x "$download"/ffmpeg_"${upstream}".dsc "$work/src" >&2

log "configuring (${FLAGS[*]})"
mkdir -p "$work/build"
(cd "$work/build" && "$work/src/configure" --prefix="$prefix" "${FLAGS[@]}") >"$work/configure.log" 2>&1 || {
    tail -n 30 "$work/configure.log" >&2; log "configure failed: $work/configure.log"; exit 1; }
log "building with $JOBS jobs"
make -C "$work/build" -j "$JOBS" >"$work/make.log" 2>&1 || {
    tail -n 30 "$work/make.log" >&2; log "make failed: $work/make.log"; exit 1; }
# Installed into a staging folder first, so an interrupted run leaves no half prefix.
stage="$work/stage"
make -C "$work/build" install DESTDIR="$stage" >>"$work/make.log" 2>&1
rm -rf "$prefix.part" && mv "$stage$prefix" "$prefix.part"
# Built with the source it came from, for anyone who must rebuild the DLL.
cp "$download"/ffmpeg_"${upstream}".dsc "$prefix.part/"
printf '%s\n' "${FLAGS[@]}" >"$prefix.part/configure-flags.txt"
echo "$version" >"$prefix.part/source-version.txt"
touch "$prefix.part/$done_marker"
rm -rf "$prefix" && mv "$prefix.part" "$prefix"
rm -rf "$work"
log "installed in $prefix"
echo "$prefix" >&3
