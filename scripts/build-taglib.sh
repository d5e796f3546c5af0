#!/usr/bin/env bash
# Builds TagLib (a static libtag for i686-w64-mingw32) from Debian's own `taglib` source package,
# for m4a-encode's tags: the library alone, without bindings, examples, tests or zlib. Programs
# that use it compile with TAGLIB_STATIC.
#
# The apt configuration, the cache and the checks are those of scripts/debian-source-build.sh:
# the prefix is keyed by the source version and a hash of the build flags (the toolchain file's
# content among them), and nothing is fetched or built when it exists. All logs go to stderr;
# the last line of stdout is the prefix:
#     prefix=$(scripts/build-taglib.sh)
#     cmake ... -DM4A_TAGLIB_PREFIX="$prefix"
# It holds lib/libtag.a, include/taglib/, COPYING.MPL (the licence it is used under), the .dsc,
# source-version.txt, build-flags.txt, source-parts.txt.
#
# Environment: M4A_TAGLIB_CACHE (default $M4A_LIB_CACHE/taglib, M4A_LIB_CACHE defaulting to
# ${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin), M4A_JOBS (parallel build jobs, default: the
# number of cores).
set -euo pipefail
source "$(dirname "$0")/debian-source-build.sh" "$@"  # --help, and the checks of the call

SB_PACKAGE=taglib
SB_COMPONENT=main
SB_CACHE="${M4A_TAGLIB_CACHE:-${M4A_LIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/m4a-plugin}/taglib}"
SB_TOOLS=(cmake)
SB_LICENCES=(COPYING.MPL:COPYING.MPL)

TOOLCHAIN="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-i686.cmake"
# The same code generation as FDK-AAC's (SSE2 arithmetic, a realigned stack for MSVC-built
# callers).
CXXFLAGS_TAGLIB="-O2 -DNDEBUG -msse2 -mfpmath=sse -mstackrealign"
SB_FLAGS=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=$CXXFLAGS_TAGLIB"
          "-DCMAKE_C_FLAGS_RELEASE=$CXXFLAGS_TAGLIB"
          -DBUILD_SHARED_LIBS=OFF -DBUILD_BINDINGS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF
          -DWITH_ZLIB=OFF
          "toolchain: $(sha256sum "$TOOLCHAIN" | cut -c1-16)")

sb_build() {
    local src="$1" work="$2" stage="$3" prefix="$4"
    # Debian's patch includes <utf8/checked.h> from its own utf8cpp package, which is not there
    # for the cross compiler; the copy upstream bundles (3rdparty/utf8-cpp) is the same code.
    mkdir -p "$work/utf8cpp"
    ln -s "$src/3rdparty/utf8-cpp" "$work/utf8cpp/utf8"
    sb_cmake_build "$src" "$work" "$stage" "$prefix" "-DCMAKE_CXX_FLAGS=-isystem $work/utf8cpp"
}

m4a_source_build
