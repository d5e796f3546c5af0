#!/usr/bin/env bash
# Builds libsndfile (libsndfile-1.dll and its import library, for i686-w64-mingw32) from
# Debian's own `libsndfile` source package, for m4a-encode's AIFF, AIFF-C, W64 and CAF input:
# the library alone, without external codecs (no FLAC, Ogg, Vorbis, Opus or MPEG: the PCM
# containers need none), programs, examples or tests.
#
# libsndfile is LGPL 2.1. It is built as a DLL that ships beside m4a-encode.exe, so anyone can
# put a rebuilt or changed library in its place without relinking the program; the DLL carries
# libgcc statically and imports only system DLLs. Its licences (the LGPL, and those of the
# ALAC and GSM 6.10 code compiled into it) and a note naming the source package version
# (cmake/Libraries.cmake writes it) travel with it.
#
# The apt configuration, the cache and the checks are those of scripts/debian-source-build.sh:
# the prefix is keyed by the source version and a hash of the build flags (the toolchain file's
# content among them), and nothing is fetched or built when it exists. All logs go to stderr;
# the last line of stdout is the prefix:
#     prefix=$(scripts/build-sndfile.sh)
#     cmake ... -DM4A_SNDFILE_PREFIX="$prefix"
# It holds bin/libsndfile-1.dll (exporting the sf_* API alone), lib/libsndfile.dll.a,
# include/sndfile.h, COPYING (the LGPL 2.1), ALAC-LICENSE (Apache 2.0), GSM610-COPYRIGHT, the
# .dsc, source-version.txt, build-flags.txt, source-parts.txt.
#
# Environment: M4A_SNDFILE_CACHE (default $M4A_LIB_CACHE/sndfile, M4A_LIB_CACHE defaulting to
# ${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin), M4A_JOBS (parallel build jobs, default: the
# number of cores).
set -euo pipefail
source "$(dirname "$0")/debian-source-build.sh" "$@"  # --help, and the checks of the call

SB_PACKAGE=libsndfile
SB_COMPONENT=main
SB_CACHE="${M4A_SNDFILE_CACHE:-${M4A_LIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin}/sndfile}"
SB_TOOLS=(cmake python3)  # python3 writes the DLL's export list
SB_LICENCES=(COPYING:COPYING src/ALAC/LICENSE:ALAC-LICENSE src/GSM610/COPYRIGHT:GSM610-COPYRIGHT)

TOOLCHAIN="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-i686.cmake"
# The same code generation as FDK-AAC's (SSE2 arithmetic, a realigned stack for MSVC-built
# callers). -static: libgcc inside the DLL; -s: stripped, as our own modules are. The DLL gets
# its usual Windows name, libsndfile-1.dll.
CFLAGS_SNDFILE="-O2 -DNDEBUG -msse2 -mfpmath=sse -mstackrealign"
SB_FLAGS=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=$CFLAGS_SNDFILE"
          "-DCMAKE_SHARED_LINKER_FLAGS=-static -s"
          -DBUILD_SHARED_LIBS=ON -DENABLE_COMPATIBLE_LIBSNDFILE_NAME=ON
          -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF
          -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_REGTEST=OFF
          -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF
          "toolchain: $(sha256sum "$TOOLCHAIN" | cut -c1-16)")

sb_build() {
    local src="$1" work="$2" stage="$3" prefix="$4"
    sb_cmake_build "$src" "$work" "$stage" "$prefix"
}

m4a_source_build
