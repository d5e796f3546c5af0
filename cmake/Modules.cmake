# Shared settings for the modules we ship.

# Code that runs inside another program's process: no exceptions (allocation failure is a null
# result), no RTTI, no dependency beyond system DLLs.
set(M4A_MODULE_COMPILE_OPTIONS -Wall -Wextra -fno-exceptions -fno-rtti)

# A DLL or program shipped in dist/: plain file name, statically linked runtime, stripped, no
# link time in its header (two builds of one tree give the same bytes). The linker's map,
# build/link-maps/<target>.map, says which libraries it contains (the release's licence check).
set(M4A_LINK_MAP_DIR ${CMAKE_BINARY_DIR}/link-maps)
function(m4a_shipped target)
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        RUNTIME_OUTPUT_DIRECTORY ${M4A_DIST_DIR}
        LIBRARY_OUTPUT_DIRECTORY ${M4A_DIST_DIR})
    file(MAKE_DIRECTORY ${M4A_LINK_MAP_DIR})
    target_link_options(${target} PRIVATE -static -s -Wl,--no-insert-timestamp
                        -Wl,-Map=${M4A_LINK_MAP_DIR}/${target}.map)
endfunction()

# A test that the objects of `target` (our own code, not the runtime) need no static
# initialisation: nothing of ours runs before the module entry.
find_program(M4A_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
function(m4a_check_no_static_init target)
    add_test(NAME ${target}_has_no_static_init
        COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${M4A_OBJDUMP} "-DOBJECTS=$<TARGET_OBJECTS:${target}>"
                -P ${CMAKE_SOURCE_DIR}/cmake/CheckNoStaticInit.cmake)
endfunction()
