# Run as a test: fails when any of OBJECTS has code that runs before DllMain (global objects
# with constructors land in .ctors sections).
foreach(object IN LISTS OBJECTS)
    execute_process(COMMAND ${OBJDUMP} -h ${object} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot read ${object}")
    endif()
    if(sections MATCHES "\\.ctors|\\.init_array|\\.CRT\\$XC")
        message(FATAL_ERROR "${object} has static initialisers")
    endif()
endforeach()
list(LENGTH OBJECTS count)
message(STATUS "${count} objects without static initialisers")
