# Sourced by the scripts that cross-build a library from its Debian source package
# (build-fdk-aac.sh, build-flac.sh, build-taglib.sh): the machinery they share.
#
# The component the package lives in need not be among the machine's apt sources (and the
# machines list binary entries only), so each library keeps an apt configuration of its own in
# its cache: binary and source entries derived from the machine's own Debian entries (same URIs,
# suites and options) with the package's component, and lists of its own, so the system's
# sources and lists are left as they are.
#
# The result is cached in a prefix keyed by the source version and a hash of the build flags;
# when that prefix is complete, nothing is fetched or built. Logs go to stderr; the prefix is the
# one line written to fd 3 (the caller's stdout).
#
# The caller sets, then calls m4a_source_build:
#   SB_PACKAGE     the source package (also the cache folder's and the prefix's name)
#   SB_COMPONENT   its Debian component (main, non-free, ...)
#   SB_CACHE       the cache folder
#   SB_FLAGS       array: the build flags (hashed into the prefix's name, kept in build-flags.txt)
#   SB_TOOLS       array: the tools the build needs beyond the shared ones
#   SB_NATIVE_DEBS array: Debian's binary packages of the same version, unpacked into native/
#   SB_LICENCES    array: "FILE-IN-SOURCE:NAME-IN-PREFIX", the licence files kept in the prefix
#   sb_build SRC WORK STAGE PREFIX   builds the unpacked source and installs it with
#                  DESTDIR=STAGE (so it lands in STAGE/PREFIX); logs into WORK.
# Environment: M4A_JOBS (parallel make jobs, default: the number of cores).
#
# Sourced with the caller's arguments: --help shows the caller's header; any other argument is a
# wrong call (exit 2).

help() { sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$0"; }  # the calling script's header
case "${1:-}" in -h|--help) help; exit 0 ;; esac
[ $# -eq 0 ] || { help >&2; exit 2; }
exec 3>&1 1>&2  # fd 3: the one result line; everything else is a log

CROSS=i686-w64-mingw32-
SB_JOBS="${M4A_JOBS:-$(nproc)}"
SB_NATIVE_DEBS=()
SB_TOOLS=()
SB_LICENCES=()

log() { echo "build-$SB_PACKAGE: $*" >&2; }

# Runs "$@" in folder $1, its output appended to log file $2; on failure shows the log's end.
sb_step() {
    local dir="$1" logfile="$2"
    shift 2
    log "$*"
    (cd "$dir" && "$@") >>"$logfile" 2>&1 || {
        tail -n 30 "$logfile" >&2; log "$1 failed: $logfile"; exit 1; }
}

# Binary and source entries for the component, twins of the machine's own binary entries for
# this release, so the package comes from wherever the machine's Debian packages do.
sb_derive_sources() {
    local out="$SB_APT_DIR/sources.d" comp="$SB_COMPONENT"
    rm -rf "$out" && mkdir -p "$out" "$SB_APT_DIR/lists/partial"
    # One-line form: "deb [options] URI suite components..."
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
        awk -v rel="$SB_CODENAME" -v comp="$comp" '
            $1 == "deb" {
                n = 2; opts = ""
                if ($2 ~ /^\[/) { for (; n <= NF; n++) { opts = opts " " $n; if ($n ~ /\]$/) break } n++ }
                uri = $n; suite = $(n + 1)
                if (rel == "" || index(suite, rel) == 1) {
                    print "deb" opts " " uri " " suite " " comp
                    print "deb-src" opts " " uri " " suite " " comp
                }
            }' >"$out/m4a-$comp.list"
    # deb822 form: stanzas separated by blank lines.
    for f in /etc/apt/sources.list.d/*.sources; do if [ -f "$f" ]; then cat "$f"; echo; fi; done |
        awk -v rel="$SB_CODENAME" -v comp="$comp" '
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
                    line = "Components: " comp
                } else if (tolower($1) == "suites:") {
                    for (i = 2; i <= NF; i++) if (index($i, rel) == 1) relmatch = 1
                } else if (tolower($1) == "enabled:" && tolower($2) == "no") {
                    enabled = 0
                }
                stanza = stanza line "\n"
            }
            END { flush() }' >"$out/m4a-$comp.sources"
    [ -s "$out/m4a-$comp.list" ] || rm -f "$out/m4a-$comp.list"
    [ -s "$out/m4a-$comp.sources" ] || rm -f "$out/m4a-$comp.sources"
    compgen -G "$out/*" >/dev/null || { log "no apt entry for $SB_CODENAME to derive from"; exit 1; }
    log "apt entries for $comp: $(echo "$out"/*)"
}

# Newest version of the source package the private lists know (empty when none).
sb_source_version() {
    { apt-cache "${SB_APT_OPTS[@]}" showsrc --only-source "$SB_PACKAGE" 2>/dev/null || true; } |
        awk '/^Version:/ { print $2 }' | {
            best=""
            while read -r v; do
                if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
            done
            echo "$best"
        }
}

sb_prefix_for() { echo "$SB_CACHE/$SB_PACKAGE-${1//:/_}-$SB_FLAGS_HASH"; }

# A CMake project's configure, build and install into the stage, for sb_build: the cross
# toolchain $TOOLCHAIN and SB_FLAGS, whose last word (the toolchain's hash, for the cache key)
# is left out since the file itself is passed; more cmake arguments after the four.
sb_cmake_build() {
    local src="$1" work="$2" stage="$3" prefix="$4"
    shift 4
    local args=("${SB_FLAGS[@]}")
    unset 'args[${#args[@]}-1]'
    sb_step "$work" "$work/configure.log" cmake -S "$src" -B "$work/build" \
        "-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN" "-DCMAKE_INSTALL_PREFIX=$prefix" "${args[@]}" "$@"
    sb_step "$work" "$work/make.log" cmake --build "$work/build" -j "$SB_JOBS"
    DESTDIR="$stage" sb_step "$work" "$work/make.log" cmake --install "$work/build"
}

m4a_source_build() {
    local tool
    for tool in "${CROSS}gcc-posix" "${CROSS}g++-posix" apt-get apt-cache dpkg-source dpkg-deb \
                flock sha256sum make "${SB_TOOLS[@]}"; do
        command -v "$tool" >/dev/null 2>&1 || { log "missing $tool (run scripts/setup.sh)"; exit 1; }
    done

    SB_CODENAME="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    SB_APT_DIR="$SB_CACHE/apt"
    SB_APT_OPTS=(-o "Dir::Etc::sourcelist=-" -o "Dir::Etc::sourceparts=$SB_APT_DIR/sources.d"
                 -o "Dir::State::Lists=$SB_APT_DIR/lists" -o "Dir::Cache::pkgcache="
                 -o "Dir::Cache::srcpkgcache=")
    local arch
    arch="$(dpkg --print-architecture)"
    SB_FLAGS_HASH="$(printf '%s\n' "${SB_FLAGS[@]}" "$(${CROSS}gcc-posix -dumpversion)" "$arch" |
                     sha256sum | cut -c1-12)"
    local done_marker=".m4a-complete"

    mkdir -p "$SB_CACHE"
    exec 9>"$SB_CACHE/.lock"
    flock 9  # one build at a time; a second caller then finds the prefix made

    local version="" prefix
    if [ -d "$SB_APT_DIR/lists" ]; then version="$(sb_source_version)"; fi
    if [ -n "$version" ] && [ -f "$(sb_prefix_for "$version")/$done_marker" ]; then
        sb_prefix_for "$version" >&3
        return 0
    fi

    sb_derive_sources
    log "apt-get update (private lists in $SB_APT_DIR)"
    apt-get "${SB_APT_OPTS[@]}" update -qq || log "apt-get update reported errors; trying the source anyway"
    version="$(sb_source_version)"
    [ -n "$version" ] || { log "apt knows no $SB_PACKAGE source package in $SB_COMPONENT"; exit 1; }
    prefix="$(sb_prefix_for "$version")"
    if [ -f "$prefix/$done_marker" ]; then
        echo "$prefix" >&3
        return 0
    fi

    local upstream="${version#*:}"
    upstream="${upstream%-*}"
    local dsc_name="${SB_PACKAGE}_${version#*:}.dsc"
    local download="$SB_CACHE/src/$SB_PACKAGE-${version//:/_}"
    if [ ! -f "$download/.complete" ]; then
        log "downloading the $SB_PACKAGE $version source package ${SB_NATIVE_DEBS[*]}"
        rm -rf "$download.part" && mkdir -p "$download.part"
        # The source's parts are checked against the .dsc below; apt fails the whole fetch when
        # one part is missing, which is dealt with there.
        (cd "$download.part" && apt-get "${SB_APT_OPTS[@]}" source -qq --download-only "$SB_PACKAGE=$version") >&2 ||
            log "apt-get source reported errors"
        if [ "${#SB_NATIVE_DEBS[@]}" -gt 0 ]; then
            local debs=() deb
            for deb in "${SB_NATIVE_DEBS[@]}"; do debs+=("$deb=$version"); done
            (cd "$download.part" && apt-get "${SB_APT_OPTS[@]}" download -qq "${debs[@]}") >&2
        fi
        [ -f "$download.part/$dsc_name" ] || { log "no $dsc_name"; exit 1; }
        touch "$download.part/.complete"
        rm -rf "$download" && mv "$download.part" "$download"
    fi

    # Every part the .dsc lists that is here must match its checksum; the upstream tarball must
    # be here. A Debian part that the registry does not serve is reported and recorded, and the
    # upstream source is built alone.
    local missing=() orig="" sum name
    while read -r sum _ name; do
        case "$name" in "${SB_PACKAGE}_${upstream}.orig.tar."*[!c]) orig="$name" ;; esac
        if [ -f "$download/$name" ]; then
            echo "$sum  $download/$name" | sha256sum -c --quiet - >&2 ||
                { log "$name does not match $dsc_name"; exit 1; }
        else
            missing+=("$name")
        fi
    done < <(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3' \
                 "$download/$dsc_name")
    [ -n "$orig" ] || { log "$dsc_name lists no upstream tarball"; exit 1; }
    [ -f "$download/$orig" ] || { log "no $orig"; exit 1; }

    local work
    work="$SB_CACHE/work/$(basename "$prefix")"
    rm -rf "$work" && mkdir -p "$work"
    log "unpacking into $work"
    local source_note
    if [ "${#missing[@]}" -eq 0 ]; then
        dpkg-source --no-check -x "$download/$dsc_name" "$work/src" >&2
        source_note="the whole Debian source package"
    else
        log "WARNING: the registry did not serve ${missing[*]}; building the upstream part alone"
        mkdir -p "$work/src"
        tar -xaf "$download/$orig" -C "$work/src" --strip-components=1
        source_note="the upstream part ($orig) alone: the registry did not serve ${missing[*]}"
    fi

    # Installed into a staging folder first, so an interrupted run leaves no half prefix.
    local stage="$work/stage"
    sb_build "$work/src" "$work" "$stage" "$prefix"
    rm -rf "$prefix.part" && mv "$stage$prefix" "$prefix.part"
    if [ "${#SB_NATIVE_DEBS[@]}" -gt 0 ]; then
        mkdir -p "$prefix.part/native"
        for deb in "${SB_NATIVE_DEBS[@]}"; do
            dpkg-deb -x "$download/${deb}"_*.deb "$prefix.part/native"
        done
    fi
    # Built with the source it came from and its licence, for anyone who must rebuild.
    local pair
    for pair in "${SB_LICENCES[@]}"; do
        cp "$work/src/${pair%%:*}" "$prefix.part/${pair#*:}"
    done
    cp "$download/$dsc_name" "$prefix.part/"
    printf '%s\n' "${SB_FLAGS[@]}" >"$prefix.part/build-flags.txt"
    echo "$version" >"$prefix.part/source-version.txt"
    echo "$source_note" >"$prefix.part/source-parts.txt"
    touch "$prefix.part/$done_marker"
    rm -rf "$prefix" && mv "$prefix.part" "$prefix"
    rm -rf "$work"
    log "installed in $prefix"
    echo "$prefix" >&3
}
