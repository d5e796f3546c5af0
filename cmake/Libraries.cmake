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
