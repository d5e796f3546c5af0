#!/usr/bin/env bash
# Builds FDK-AAC (a static libfdk-aac for i686-w64-mingw32) from Debian's own `fdk-aac` source
# package, for enc_aac.dll, and unpacks beside it Debian's native build of the same version
# (libfdk-aac2, libfdk-aac-dev), the reference the tests and the benchmark compare with.
#
# fdk-aac lives in Debian's non-free component, which the machine's apt sources need not list;
# the apt configuration, the cache and the checks are those of scripts/debian-source-build.sh.
#
# The result is cached outside the tree in a prefix keyed by the source version and a hash of
# the build flags; when that prefix exists, nothing is fetched or built. All logs go to stderr;
# the last line of stdout is the prefix:
#     prefix=$(scripts/build-fdk-aac.sh)
#     cmake ... -DM4A_FDK_PREFIX="$prefix"
# It holds lib/libfdk-aac.a and include/fdk-aac/ (i686), native/ (Debian's native packages,
# unpacked), NOTICE (the library's licence), the .dsc, source-version.txt, build-flags.txt.
#
# Environment: M4A_FDK_CACHE (default $M4A_LIB_CACHE/fdk-aac, M4A_LIB_CACHE defaulting to
# ${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin), M4A_JOBS (parallel make jobs, default: the
# number of cores).
set -euo pipefail
source "$(dirname "$0")/debian-source-build.sh" "$@"  # --help, and the checks of the call

SB_PACKAGE=fdk-aac
SB_COMPONENT=non-free
SB_CACHE="${M4A_FDK_CACHE:-${M4A_LIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin}/fdk-aac}"
SB_TOOLS=(autoreconf libtoolize)
SB_NATIVE_DEBS=(libfdk-aac2 libfdk-aac-dev)
SB_LICENCES=(NOTICE:NOTICE)

# SSE2 floating point: the x87 unit rounds the library's few float computations differently
# from a 64-bit build, and the streams then differ; every processor that runs a 32-bit Windows
# able to load the plug-in (Windows 8 and later require SSE2) has it. The stack is realigned
# because MSVC-built callers guarantee only 4-byte alignment and SSE spills assume 16. -O3: the
# SBR and PS code then runs 3-4 % faster, the streams unchanged (the identity tests hold them
# against the native 64-bit library). -funroll-loops: HE 2 % faster, the streams unchanged.
# Nothing beyond SSE2: no 32-bit host is promised more.
CFLAGS_FDK="-O3 -msse2 -mfpmath=sse -mstackrealign -funroll-loops"
# The 2:1 downsampler, two fifths of an HE encoding, is built with the library's portable
# multiply (the x86 header skipped): the inline asm pins eax and edx, which on i686 leaves the
# filter's loop short of registers. Same products, 2 % faster HE; elsewhere (the PS code) the
# portable form is slower, so only that file. configure takes the variable and ignores it; it
# is here so that it is part of the cache key.
DOWNSAMPLER_CXXFLAGS="$CFLAGS_FDK -DFIXMUL_X86_H"
SB_FLAGS=(--host=i686-w64-mingw32 --enable-static --disable-shared
          "CC=${CROSS}gcc-posix" "CXX=${CROSS}g++-posix" "CFLAGS=$CFLAGS_FDK" "CXXFLAGS=$CFLAGS_FDK"
          "M4A_DOWNSAMPLER_CXXFLAGS=$DOWNSAMPLER_CXXFLAGS")

sb_build() {
    local src="$1" work="$2" stage="$3" prefix="$4"
    sb_step "$src" "$work/autoreconf.log" autoreconf -fi
    mkdir -p "$work/build"
    sb_step "$work/build" "$work/configure.log" "$src/configure" --prefix="$prefix" "${SB_FLAGS[@]}"
    sb_step "$work/build" "$work/make.log" make -j "$SB_JOBS"
    rm -f "$work/build/libSBRenc/src/resampler.lo" "$work/build/libSBRenc/src/resampler.o"
    sb_step "$work/build" "$work/make.log" make "CXXFLAGS=$DOWNSAMPLER_CXXFLAGS" \
        libSBRenc/src/resampler.lo
    sb_step "$work/build" "$work/make.log" make -j "$SB_JOBS"
    sb_step "$work/build" "$work/make.log" make install DESTDIR="$stage"
}

m4a_source_build
