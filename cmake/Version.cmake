# The release's one version, project(VERSION) in the top-level CMakeLists.txt, for every
# module's version resource, m4a-encode -V and the release's file names.
set(M4A_VERSION ${PROJECT_VERSION})
string(REGEX MATCHALL "[0-9]+" m4a_version_parts "${M4A_VERSION}")
list(APPEND m4a_version_parts 0 0 0 0)
list(SUBLIST m4a_version_parts 0 4 m4a_version_parts)
string(REPLACE ";" "," M4A_VERSION_COMMAS "${m4a_version_parts}")

# m4a_version.h (M4A_VERSION_TEXT, M4A_VERSION_RC) for code and resource scripts alike.
configure_file(${CMAKE_CURRENT_LIST_DIR}/m4a_version.h.in
               ${CMAKE_BINARY_DIR}/generated/m4a_version.h @ONLY)
add_library(m4a_version INTERFACE)
target_include_directories(m4a_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# A version resource for a module that has no resource script of its own: `description` is its
# FileDescription; the product is the release.
function(m4a_version_resource target description)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(M4A_RC_FILE_TYPE VFT_APP)
        set(M4A_RC_FILE_NAME ${target}.exe)
    else()
        set(M4A_RC_FILE_TYPE VFT_DLL)
        set(M4A_RC_FILE_NAME ${target}.dll)
    endif()
    set(M4A_RC_DESCRIPTION "${description}")
    set(M4A_RC_NAME ${target})
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    target_link_libraries(${target} PRIVATE m4a_version)
endfunction()
