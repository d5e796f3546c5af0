#!/usr/bin/env bash
# Builds libsoxr (libsoxr.dll and its import library, for i686-w64-mingw32) from Debian's own
# `libsoxr` source package, for m4a-encode's resampling: the library alone, without tests,
# examples, OpenMP or the libsamplerate bindings.
#
# libsoxr is LGPL 2.1. It is built as a DLL that ships beside m4a-encode.exe, so anyone can put
# a rebuilt or changed library in its place without relinking the program; the DLL carries
# libgcc statically and imports only system DLLs. Its licence and a note naming the source
# package version (cmake/Libraries.cmake writes it) travel with it.
#
# The apt configuration, the cache and the checks are those of scripts/debian-source-build.sh:
# the prefix is keyed by the source version and a hash of the build flags (the toolchain file's
# content among them), and nothing is fetched or built when it exists. All logs go to stderr;
# the last line of stdout is the prefix:
#     prefix=$(scripts/build-soxr.sh)
#     cmake ... -DM4A_SOXR_PREFIX="$prefix"
# It holds bin/libsoxr.dll (exporting the soxr_* API alone), lib/libsoxr.dll.a, include/soxr.h
# (users compile with SOXR_DLL), LICENCE (its licence notice), COPYING.LGPL (the LGPL 2.1),
# PFFFT-NOTICE (the terms of the FFT code inside it, which binaries must reproduce), the .dsc,
# source-version.txt, build-flags.txt, source-parts.txt.
#
# Environment: M4A_SOXR_CACHE (default $M4A_LIB_CACHE/soxr, M4A_LIB_CACHE defaulting to
# ${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin), M4A_JOBS (parallel build jobs, default: the
# number of cores).
set -euo pipefail
source "$(dirname "$0")/debian-source-build.sh" "$@"  # --help, and the checks of the call

SB_PACKAGE=libsoxr
SB_COMPONENT=main
SB_CACHE="${M4A_SOXR_CACHE:-${M4A_LIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin}/soxr}"
SB_TOOLS=(cmake)
SB_LICENCES=(LICENCE:LICENCE COPYING.LGPL:COPYING.LGPL)

TOOLCHAIN="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-i686.cmake"
# The same code generation as FDK-AAC's (SSE2 arithmetic, a realigned stack for MSVC-built
# callers); libsoxr picks its SIMD kernels itself at run time. SOXR_DLL (upstream sets it for
# MSVC only) exports the API and nothing of the internals. -static: libgcc inside the DLL;
# -s: stripped, as our own modules are.
CFLAGS_SOXR="-O2 -DNDEBUG -msse2 -mfpmath=sse -mstackrealign -DSOXR_DLL"
SB_FLAGS=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=$CFLAGS_SOXR"
          "-DCMAKE_SHARED_LINKER_FLAGS=-static -s"
          -DBUILD_SHARED_LIBS=ON -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF
          -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF
          "toolchain: $(sha256sum "$TOOLCHAIN" | cut -c1-16)")

sb_build() {
    local src="$1" work="$2" stage="$3" prefix="$4"
    sb_cmake_build "$src" "$work" "$stage" "$prefix"
    # pffft.c states its terms in its header comment: from its copyright line to its disclaimer.
    local notice="$stage$prefix/PFFFT-NOTICE"
    sed -n '/Copyright (c) 2013  Julien Pommier/,/^ *SOFTWARE\.$/{s/^\/\* //;s/^   //;p;}' \
        "$src/src/pffft.c" >"$notice"
    grep -q 'Redistributions in binary form' "$notice" ||
        { log "no licence notice found in src/pffft.c"; exit 1; }
}

m4a_source_build
