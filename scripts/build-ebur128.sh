#!/usr/bin/env bash
# Builds libebur128 (a static libebur128 for i686-w64-mingw32) from Debian's own `libebur128`
# source package, for m4a-encode's loudness: the library alone, without tests. It is MIT
# licensed, so it is linked statically into the program, with its licence beside it; users
# link it with nothing else (it needs only the C library's libm).
#
# The apt configuration, the cache and the checks are those of scripts/debian-source-build.sh:
# the prefix is keyed by the source version and a hash of the build flags (the toolchain file's
# content among them), and nothing is fetched or built when it exists. All logs go to stderr;
# the last line of stdout is the prefix:
#     prefix=$(scripts/build-ebur128.sh)
#     cmake ... -DM4A_EBUR128_PREFIX="$prefix"
# It holds lib/libebur128.a, include/ebur128.h, COPYING (the MIT licence), the .dsc,
# source-version.txt, build-flags.txt, source-parts.txt.
#
# Environment: M4A_EBUR128_CACHE (default $M4A_LIB_CACHE/ebur128, M4A_LIB_CACHE defaulting to
# ${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin), M4A_JOBS (parallel build jobs, default: the
# number of cores).
set -euo pipefail
source "$(dirname "$0")/debian-source-build.sh" "$@"  # --help, and the checks of the call

SB_PACKAGE=libebur128
SB_COMPONENT=main
SB_CACHE="${M4A_EBUR128_CACHE:-${M4A_LIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin}/ebur128}"
SB_TOOLS=(cmake)
SB_LICENCES=(COPYING:COPYING)

TOOLCHAIN="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-i686.cmake"
# The same code generation as FDK-AAC's (SSE2 arithmetic, a realigned stack for MSVC-built
# callers).
CFLAGS_EBUR128="-O2 -DNDEBUG -msse2 -mfpmath=sse -mstackrealign"
SB_FLAGS=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=$CFLAGS_EBUR128"
          -DBUILD_SHARED_LIBS=OFF -DENABLE_TESTS=OFF
          "toolchain: $(sha256sum "$TOOLCHAIN" | cut -c1-16)")

sb_build() {
    local src="$1" work="$2" stage="$3" prefix="$4"
    sb_cmake_build "$src" "$work" "$stage" "$prefix"
}

m4a_source_build
