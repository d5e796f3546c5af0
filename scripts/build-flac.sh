#!/usr/bin/env bash
# Builds libFLAC (static, for i686-w64-mingw32) from Debian's own `flac` source package, for
# m4a-encode's FLAC input: the decoder library alone, without Ogg, libFLAC++, programs, examples
# or documents. Programs that use it compile with FLAC__NO_DLL.
#
# The apt configuration, the cache and the checks are those of scripts/debian-source-build.sh:
# the prefix is keyed by the source version and a hash of the build flags, and nothing is
# fetched or built when it exists. All logs go to stderr; the last line of stdout is the prefix:
#     prefix=$(scripts/build-flac.sh)
#     cmake ... -DM4A_FLAC_PREFIX="$prefix"
# It holds lib/libFLAC.a, include/FLAC/, COPYING.Xiph (libFLAC's licence), the .dsc,
# source-version.txt, build-flags.txt, source-parts.txt.
#
# Environment: M4A_FLAC_CACHE (default $M4A_LIB_CACHE/flac, M4A_LIB_CACHE defaulting to
# ${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin), M4A_JOBS (parallel make jobs, default: the
# number of cores).
set -euo pipefail
source "$(dirname "$0")/debian-source-build.sh" "$@"  # --help, and the checks of the call

SB_PACKAGE=flac
SB_COMPONENT=main
SB_CACHE="${M4A_FLAC_CACHE:-${M4A_LIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin}/flac}"
SB_TOOLS=(autoreconf libtoolize)
SB_LICENCES=(COPYING.Xiph:COPYING.Xiph)

# The same code generation as FDK-AAC's (SSE2 arithmetic, a realigned stack for MSVC-built
# callers). MinGW has no libssp in the static runtime we link, hence no stack protector and no
# _FORTIFY_SOURCE.
CFLAGS_FLAC="-O2 -msse2 -mfpmath=sse -mstackrealign"
SB_FLAGS=(--host=i686-w64-mingw32 --enable-static --disable-shared
          --disable-ogg --disable-cpplibs --disable-programs --disable-examples
          --disable-doxygen-docs --disable-thorough-tests --disable-stack-smash-protection
          --disable-fortify-source --disable-version-from-git
          "CC=${CROSS}gcc-posix" "CXX=${CROSS}g++-posix" "CFLAGS=$CFLAGS_FLAC" "CXXFLAGS=$CFLAGS_FLAC")

sb_build() {
    local src="$1" work="$2" stage="$3" prefix="$4"
    sb_step "$src" "$work/autoreconf.log" autoreconf -fi
    mkdir -p "$work/build"
    sb_step "$work/build" "$work/configure.log" "$src/configure" --prefix="$prefix" "${SB_FLAGS[@]}"
    # The library and its headers; the rest of the tree (tests, documents) is not needed.
    sb_step "$work/build/src/libFLAC" "$work/make.log" make -j "$SB_JOBS"
    sb_step "$work/build/src/libFLAC" "$work/make.log" make install DESTDIR="$stage"
    sb_step "$work/build/include" "$work/make.log" make install DESTDIR="$stage"
}

m4a_source_build
