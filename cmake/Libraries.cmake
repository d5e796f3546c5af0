# libFLAC and TagLib, static, for m4a-encode. Each is built apart from its Debian source package
# (scripts/build-flac.sh, scripts/build-taglib.sh) and passed in as a prefix; without one, its
# target is missing and what needs it is skipped. Their licences travel beside the program.

set(M4A_FLAC_PREFIX "" CACHE PATH "Prefix of the static libFLAC for i686-w64-mingw32")
set(M4A_TAGLIB_PREFIX "" CACHE PATH "Prefix of the static TagLib for i686-w64-mingw32")

# Stops when a prefix lacks one of the files named.
function(m4a_check_prefix var)
    foreach(part ${ARGN})
        if(NOT EXISTS ${${var}}/${part})
            message(FATAL_ERROR "${var}=${${var}} has no ${part}")
        endif()
    endforeach()
endfunction()

if(M4A_FLAC_PREFIX)
    m4a_check_prefix(M4A_FLAC_PREFIX lib/libFLAC.a include/FLAC/stream_decoder.h COPYING.Xiph)
    add_library(m4a_flac INTERFACE)
    target_include_directories(m4a_flac SYSTEM INTERFACE ${M4A_FLAC_PREFIX}/include)
    target_compile_definitions(m4a_flac INTERFACE FLAC__NO_DLL)
    target_link_libraries(m4a_flac INTERFACE ${M4A_FLAC_PREFIX}/lib/libFLAC.a)
    configure_file(${M4A_FLAC_PREFIX}/COPYING.Xiph ${M4A_DIST_DIR}/libFLAC-LICENSE.txt COPYONLY)
else()
    message(STATUS "FLAC input skipped: M4A_FLAC_PREFIX not set (prefix=$(scripts/build-flac.sh))")
endif()

if(M4A_TAGLIB_PREFIX)
    m4a_check_prefix(M4A_TAGLIB_PREFIX lib/libtag.a include/taglib/mp4file.h COPYING.MPL
                     source-version.txt)
    add_library(m4a_taglib INTERFACE)
    # Its headers include each other by bare name.
    target_include_directories(m4a_taglib SYSTEM INTERFACE
        ${M4A_TAGLIB_PREFIX}/include ${M4A_TAGLIB_PREFIX}/include/taglib)
    target_compile_definitions(m4a_taglib INTERFACE TAGLIB_STATIC)
    target_link_libraries(m4a_taglib INTERFACE ${M4A_TAGLIB_PREFIX}/lib/libtag.a)
    # Used under its MPL 1.1 terms: linked statically, with its licence and where its source is.
    configure_file(${M4A_TAGLIB_PREFIX}/COPYING.MPL ${M4A_DIST_DIR}/TagLib-LICENSE.txt COPYONLY)
    file(STRINGS ${M4A_TAGLIB_PREFIX}/source-version.txt m4a_taglib_version LIMIT_COUNT 1)
    file(STRINGS ${M4A_TAGLIB_PREFIX}/source-parts.txt m4a_taglib_parts LIMIT_COUNT 1)
    file(WRITE ${M4A_DIST_DIR}/TagLib-SOURCE.txt
"m4a-encode.exe contains TagLib, linked statically, under the Mozilla Public License 1.1
(TagLib-LICENSE.txt). It was built, with no changes of ours, from Debian's source package
taglib, version ${m4a_taglib_version} (upstream TagLib with Debian's patches; built from
${m4a_taglib_parts}). Its source is that package:
    apt-get source taglib=${m4a_taglib_version}
")
else()
    message(STATUS "Tags skipped: M4A_TAGLIB_PREFIX not set (prefix=$(scripts/build-taglib.sh))")
endif()

# libebur128, libsoxr and libsndfile, for m4a-encode's loudness, resampling and AIFF/W64/CAF
# input (scripts/build-ebur128.sh, build-soxr.sh, build-sndfile.sh). libebur128 (MIT) is linked
# statically. libsoxr and libsndfile are LGPL 2.1: they stay DLLs of their own in dist/ beside
# m4a-encode.exe (libgcc linked into them, nothing imported beyond system DLLs), so a user can
# replace them without relinking the program; their licences and a note naming the exact
# source they were built from go beside them.
set(M4A_EBUR128_PREFIX "" CACHE PATH "Prefix of the static libebur128 for i686-w64-mingw32")
set(M4A_SOXR_PREFIX "" CACHE PATH "Prefix of libsoxr.dll for i686-w64-mingw32")
set(M4A_SNDFILE_PREFIX "" CACHE PATH "Prefix of libsndfile-1.dll for i686-w64-mingw32")

if(M4A_EBUR128_PREFIX)
    m4a_check_prefix(M4A_EBUR128_PREFIX lib/libebur128.a include/ebur128.h COPYING)
    add_library(m4a_ebur128 STATIC IMPORTED)
    set_target_properties(m4a_ebur128 PROPERTIES
        IMPORTED_LOCATION ${M4A_EBUR128_PREFIX}/lib/libebur128.a
        INTERFACE_INCLUDE_DIRECTORIES ${M4A_EBUR128_PREFIX}/include)
    configure_file(${M4A_EBUR128_PREFIX}/COPYING ${M4A_DIST_DIR}/libebur128-LICENSE.txt COPYONLY)
else()
    message(STATUS
        "Loudness skipped: M4A_EBUR128_PREFIX not set (prefix=$(scripts/build-ebur128.sh))")
endif()

# m4a_lgpl_dll(TARGET PREFIX_VAR PACKAGE DLL IMPLIB HEADER "FILE=TITLE"...): the imported DLL
# as TARGET, copied into dist/ with PACKAGE-LICENSE.txt (the licence FILEs of the prefix, each
# under its TITLE) and PACKAGE-SOURCE.txt (the Debian source version and the build's options).
function(m4a_lgpl_dll target prefix_var package dll implib header)
    set(prefix ${${prefix_var}})
    set(files "")
    foreach(pair ${ARGN})
        string(REGEX REPLACE "=.*" "" file "${pair}")
        list(APPEND files ${file})
    endforeach()
    m4a_check_prefix(${prefix_var} bin/${dll} lib/${implib} include/${header} ${files}
                     source-version.txt source-parts.txt build-flags.txt)
    add_library(${target} SHARED IMPORTED)
    set_target_properties(${target} PROPERTIES
        IMPORTED_LOCATION ${prefix}/bin/${dll}
        IMPORTED_IMPLIB ${prefix}/lib/${implib}
        INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
    configure_file(${prefix}/bin/${dll} ${M4A_DIST_DIR}/${dll} COPYONLY)

    set(licence "")
    foreach(pair ${ARGN})
        string(REGEX REPLACE "=.*" "" file "${pair}")
        string(REGEX REPLACE "^[^=]*=" "" title "${pair}")
        file(READ ${prefix}/${file} text)
        string(APPEND licence "======== ${title} ========\n\n${text}\n")
    endforeach()
    file(WRITE ${M4A_DIST_DIR}/${package}-LICENSE.txt "${licence}")

    file(STRINGS ${prefix}/source-version.txt version LIMIT_COUNT 1)
    file(STRINGS ${prefix}/source-parts.txt parts LIMIT_COUNT 1)
    file(STRINGS ${prefix}/build-flags.txt flags REGEX "^-D")
    list(TRANSFORM flags REPLACE "^(-D[^=]*=)(.* .*)$" "\\1\"\\2\"")  # as a shell takes them
    list(JOIN flags " \\\n        " flags)
    file(WRITE ${M4A_DIST_DIR}/${package}-SOURCE.txt
"${dll} is ${package}, under the GNU Lesser General Public License 2.1
(${package}-LICENSE.txt, with the terms of the code it includes). It was built, with no
changes of ours, from Debian's source package ${package}, version ${version}
(upstream ${package} with Debian's patches; built from ${parts}).
Its source is that package:
    apt-get source ${package}=${version}
It was configured for i686-w64-mingw32 with CMake, the toolchain file cmake/mingw-i686.cmake
of m4a-encode's source (whose scripts/build-*.sh do all of this):
    cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \\
        ${flags}
m4a-encode.exe uses nothing of it but the DLL's exports: a ${dll} built from a changed
source, with the same exports, can take its place.
")
endfunction()

if(M4A_SOXR_PREFIX)
    m4a_lgpl_dll(m4a_soxr M4A_SOXR_PREFIX libsoxr libsoxr.dll libsoxr.dll.a soxr.h
        "LICENCE=libsoxr's licence notice"
        "PFFFT-NOTICE=The terms of its FFT code (src/pffft.c)"
        "COPYING.LGPL=The GNU Lesser General Public License 2.1")
    # The header's dllimport declarations.
    set_target_properties(m4a_soxr PROPERTIES INTERFACE_COMPILE_DEFINITIONS SOXR_DLL)
else()
    message(STATUS
        "Resampling skipped: M4A_SOXR_PREFIX not set (prefix=$(scripts/build-soxr.sh))")
endif()

if(M4A_SNDFILE_PREFIX)
    m4a_lgpl_dll(m4a_sndfile M4A_SNDFILE_PREFIX libsndfile libsndfile-1.dll libsndfile.dll.a
        sndfile.h
        "COPYING=libsndfile's licence: the GNU Lesser General Public License 2.1"
        "ALAC-LICENSE=The licence of its ALAC code (src/ALAC): the Apache License 2.0"
        "GSM610-COPYRIGHT=The terms of its GSM 06.10 code (src/GSM610)")
else()
    message(STATUS
        "AIFF/W64/CAF skipped: M4A_SNDFILE_PREFIX not set (prefix=$(scripts/build-sndfile.sh))")
endif()
