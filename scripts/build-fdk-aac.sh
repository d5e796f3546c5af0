#!/usr/bin/env bash
# Builds FDK-AAC (a static libfdk-aac for i686-w64-mingw32) from Debian's own `fdk-aac` source
# package, for enc_aac.dll, and unpacks beside it Debian's native build of the same version
# (libfdk-aac2, libfdk-aac-dev), the reference the tests and the benchmark compare with.
#
# fdk-aac lives in Debian's non-free component, which the machine's apt sources need not list.
# This script keeps an apt configuration of its own in the cache: sources derived from the
# machine's own Debian entries (same URIs, suites and options) with the component non-free, and
# lists of its own, so the system's sources and lists are left as they are.
#
# The result is cached outside the tree in a prefix keyed by the source version and a hash of
# the build flags; when that prefix exists, nothing is fetched or built. All logs go to stderr;
# the last line of stdout is the prefix:
#     prefix=$(scripts/build-fdk-aac.sh)
#     cmake ... -DM4A_FDK_PREFIX="$prefix"
# It holds lib/libfdk-aac.a and include/fdk-aac/ (i686), native/ (Debian's native packages,
# unpacked), NOTICE (the library's licence), the .dsc, source-version.txt, build-flags.txt.
#
# Environment: M4A_FDK_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin/fdk-aac),
# M4A_JOBS (parallel make jobs, default: the number of cores).
set -euo pipefail
help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the header above
case "${1:-}" in -h|--help) help; exit 0 ;; esac
[ $# -eq 0 ] || { help >&2; exit 2; }
exec 3>&1 1>&2  # fd 3: the one result line; everything else is a log

CACHE="${M4A_FDK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin/fdk-aac}"
JOBS="${M4A_JOBS:-$(nproc)}"
CROSS=i686-w64-mingw32-
SOURCES_D=/etc/apt/sources.list.d
APT_DIR="$CACHE/apt"

log() { echo "build-fdk-aac: $*" >&2; }

# SSE2 floating point: the x87 unit rounds the library's few float computations differently
# from a 64-bit build, and the streams then differ. The stack is realigned because MSVC-built
# callers guarantee only 4-byte alignment and SSE spills assume 16.
CFLAGS_FDK="-O2 -msse2 -mfpmath=sse -mstackrealign"
FLAGS=(--host=i686-w64-mingw32 --enable-static --disable-shared
       "CC=${CROSS}gcc-posix" "CXX=${CROSS}g++-posix" "CFLAGS=$CFLAGS_FDK" "CXXFLAGS=$CFLAGS_FDK")

for tool in "${CROSS}gcc-posix" "${CROSS}g++-posix" apt-get apt-cache dpkg-source dpkg-deb \
            autoreconf libtoolize flock sha256sum make; do
    command -v "$tool" >/dev/null 2>&1 || { log "missing $tool (run scripts/setup.sh)"; exit 1; }
done

codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
arch="$(dpkg --print-architecture)"
APT_OPTS=(-o "Dir::Etc::sourcelist=-" -o "Dir::Etc::sourceparts=$APT_DIR/sources.d"
          -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache::pkgcache="
          -o "Dir::Cache::srcpkgcache=")

# Binary and source entries for non-free, twins of the machine's own binary entries for this
# release, so the package comes from wherever the machine's Debian packages do.
derive_sources() {
    local out="$APT_DIR/sources.d"
    rm -rf "$out" && mkdir -p "$out" "$APT_DIR/lists/partial"
    # One-line form: "deb [options] URI suite components..."
    { cat /etc/apt/sources.list "$SOURCES_D"/*.list 2>/dev/null || true; } |
        awk -v rel="$codename" '
            $1 == "deb" {
                n = 2; opts = ""
                if ($2 ~ /^\[/) { for (; n <= NF; n++) { opts = opts " " $n; if ($n ~ /\]$/) break } n++ }
                uri = $n; suite = $(n + 1)
                if (rel == "" || index(suite, rel) == 1) {
                    print "deb" opts " " uri " " suite " non-free"
                    print "deb-src" opts " " uri " " suite " non-free"
                }
            }' >"$out/m4a-non-free.list"
    # deb822 form: stanzas separated by blank lines.
    for f in "$SOURCES_D"/*.sources; do if [ -f "$f" ]; then cat "$f"; echo; fi; done |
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
                    line = "Types: deb deb-src"
                } else if (tolower($1) == "components:") {
                    line = "Components: non-free"
                } else if (tolower($1) == "suites:") {
                    for (i = 2; i <= NF; i++) if (index($i, rel) == 1) relmatch = 1
                } else if (tolower($1) == "enabled:" && tolower($2) == "no") {
                    enabled = 0
                }
                stanza = stanza line "\n"
            }
            END { flush() }' >"$out/m4a-non-free.sources"
    [ -s "$out/m4a-non-free.list" ] || rm -f "$out/m4a-non-free.list"
    [ -s "$out/m4a-non-free.sources" ] || rm -f "$out/m4a-non-free.sources"
    compgen -G "$out/*" >/dev/null || { log "no apt entry for $codename to derive from"; exit 1; }
    log "apt entries for non-free: $(echo "$out"/*)"
}

# Newest version of the fdk-aac source package the private lists know (empty when none).
source_version() {
    { apt-cache "${APT_OPTS[@]}" showsrc --only-source fdk-aac 2>/dev/null || true; } |
        awk '/^Version:/ { print $2 }' | {
            best=""
            while read -r v; do
                if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
            done
            echo "$best"
        }
}

flags_hash="$(printf '%s\n' "${FLAGS[@]}" "$(${CROSS}gcc-posix -dumpversion)" "$arch" |
              sha256sum | cut -c1-12)"
prefix_for() { echo "$CACHE/fdk-aac-${1//:/_}-$flags_hash"; }
done_marker=".m4a-complete"

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9  # one build at a time; a second caller then finds the prefix made

version=""
if [ -d "$APT_DIR/lists" ]; then version="$(source_version)"; fi
if [ -n "$version" ] && [ -f "$(prefix_for "$version")/$done_marker" ]; then
    echo "$(prefix_for "$version")" >&3
    exit 0
fi

derive_sources
log "apt-get update (private lists in $APT_DIR)"
apt-get "${APT_OPTS[@]}" update -qq || log "apt-get update reported errors; trying the source anyway"
version="$(source_version)"
[ -n "$version" ] || { log "apt knows no fdk-aac source package in non-free"; exit 1; }
prefix="$(prefix_for "$version")"
if [ -f "$prefix/$done_marker" ]; then
    echo "$prefix" >&3
    exit 0
fi

upstream="${version#*:}"
upstream="${upstream%-*}"
dsc_name="fdk-aac_${version#*:}.dsc"
download="$CACHE/src/fdk-aac-${version//:/_}"
if [ ! -f "$download/.complete" ]; then
    log "downloading the fdk-aac $version source package and Debian's native build of it"
    rm -rf "$download.part" && mkdir -p "$download.part"
    # The source's parts are checked against the .dsc below; apt fails the whole fetch when one
    # part is missing, which is dealt with there.
    (cd "$download.part" && apt-get "${APT_OPTS[@]}" source -qq --download-only "fdk-aac=$version") >&2 ||
        log "apt-get source reported errors"
    (cd "$download.part" &&
        apt-get "${APT_OPTS[@]}" download -qq "libfdk-aac2=$version" "libfdk-aac-dev=$version") >&2
    [ -f "$download.part/$dsc_name" ] || { log "no $dsc_name"; exit 1; }
    touch "$download.part/.complete"
    rm -rf "$download" && mv "$download.part" "$download"
fi

# Every part the .dsc lists that is here must match its checksum; the upstream tarball must be
# here. A Debian part that the registry does not serve is reported and recorded, and the
# upstream source is built alone (the identity test against Debian's own build shows whether
# that matters).
orig="fdk-aac_${upstream}.orig.tar.gz"
missing=()
while read -r sum _ name; do
    if [ -f "$download/$name" ]; then
        echo "$sum  $download/$name" | sha256sum -c --quiet - >&2 ||
            { log "$name does not match $dsc_name"; exit 1; }
    else
        missing+=("$name")
    fi
done < <(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3' \
             "$download/$dsc_name")
[ -f "$download/$orig" ] || { log "no $orig"; exit 1; }

work="$CACHE/work/$(basename "$prefix")"
rm -rf "$work" && mkdir -p "$work"
log "unpacking into $work"
if [ "${#missing[@]}" -eq 0 ]; then
    dpkg-source --no-check -x "$download/$dsc_name" "$work/src" >&2
    source_note="the whole Debian source package"
else
    log "WARNING: the registry did not serve ${missing[*]}; building the upstream part alone"
    mkdir -p "$work/src"
    tar -xzf "$download/$orig" -C "$work/src" --strip-components=1
    source_note="the upstream part ($orig) alone: the registry did not serve ${missing[*]}"
fi

log "autoreconf"
(cd "$work/src" && autoreconf -fi) >"$work/autoreconf.log" 2>&1 || {
    tail -n 30 "$work/autoreconf.log" >&2; log "autoreconf failed: $work/autoreconf.log"; exit 1; }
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
mkdir -p "$prefix.part/native"
for deb in "$download"/libfdk-aac2_*.deb "$download"/libfdk-aac-dev_*.deb; do
    dpkg-deb -x "$deb" "$prefix.part/native"
done
# Built with the source it came from and its licence, for anyone who must rebuild the DLL.
cp "$work/src/NOTICE" "$prefix.part/NOTICE"
cp "$download/$dsc_name" "$prefix.part/"
printf '%s\n' "${FLAGS[@]}" >"$prefix.part/build-flags.txt"
echo "$version" >"$prefix.part/source-version.txt"
echo "$source_note" >"$prefix.part/source-parts.txt"
touch "$prefix.part/$done_marker"
rm -rf "$prefix" && mv "$prefix.part" "$prefix"
rm -rf "$work"
log "installed in $prefix"
echo "$prefix" >&3
