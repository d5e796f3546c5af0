# GoogleTest built with the cross compiler from Debian's sources; test programs run under Wine.
set(M4A_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${M4A_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

set(M4A_TEST_WORK_DIR ${CMAKE_BINARY_DIR}/test-work)
# Tests and their helpers are held to the modules' warnings (exceptions and RTTI stay on for
# GoogleTest).
set(M4A_TEST_COMPILE_OPTIONS -Wall -Wextra)
# The fake companion modules (tests/fakes), each in a folder of its own below this one.
set(M4A_FAKES_DIR ${CMAKE_BINARY_DIR}/tests/fakes)

# Starts wineserver and Wine's helper processes once, with their output away from ctest, so
# each test process afterwards starts in a fraction of a second.
add_test(NAME wine_warm_up COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-warm-up.sh)
set_tests_properties(wine_warm_up PROPERTIES FIXTURES_SETUP wine)
# Wine's desktop held from before the first test to after the last (tests/support/
# desktop_keeper.cpp says why), by a keeper whose output goes nowhere.
add_executable(desktop_keeper ${CMAKE_SOURCE_DIR}/tests/support/desktop_keeper.cpp)
target_compile_options(desktop_keeper PRIVATE ${M4A_TEST_COMPILE_OPTIONS})
target_link_options(desktop_keeper PRIVATE -static)
add_test(NAME wine_desktop
    COMMAND sh -c "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 & exec \"$0\" \"$1\" --ready"
        ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh $<TARGET_FILE:desktop_keeper>)
set_tests_properties(wine_desktop PROPERTIES FIXTURES_SETUP wine DEPENDS wine_warm_up)
add_test(NAME wine_desktop_release COMMAND desktop_keeper --stop)
set_tests_properties(wine_desktop_release PROPERTIES FIXTURES_CLEANUP wine)

# m4a_add_test(NAME sources... [LIBS libs...] [DEPENDS targets...] [PROPERTIES ...])
# Every GoogleTest case becomes its own ctest case, so each runs in a process of its own.
function(m4a_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS;PROPERTIES" ${ARGN})
    add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
    target_compile_options(${name} PRIVATE ${M4A_TEST_COMPILE_OPTIONS})
    target_link_libraries(${name} PRIVATE m4a_test_support GTest::gtest_main ${T_LIBS})
    target_link_options(${name} PRIVATE -static)
    if(T_DEPENDS)
        add_dependencies(${name} ${T_DEPENDS})
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES FIXTURES_REQUIRED wine ${T_PROPERTIES})
endfunction()

# Shared helpers for the test programs (tests/support): per-test folders, paths, native tools,
# child processes, the modules' exports, ADTS streams, WAV files, the stack check, our own reader
# of .m4a files.
add_library(m4a_test_support STATIC
    ${CMAKE_SOURCE_DIR}/tests/support/test_support.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/pe_file.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/plugin_exports.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/mp4_boxes.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/mp4_box_reader.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/adts.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/stack_check.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/child_process.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/fake_log.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/m4a_checks.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/signals.cpp)
target_compile_options(m4a_test_support PRIVATE ${M4A_TEST_COMPILE_OPTIONS})
target_include_directories(m4a_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(m4a_test_support PUBLIC GTest::gtest)
target_compile_definitions(m4a_test_support PRIVATE
    M4A_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    M4A_BUILD_DIR="${CMAKE_BINARY_DIR}"
    M4A_DIST_DIR="${M4A_DIST_DIR}"
    M4A_TEST_WORK_DIR="${M4A_TEST_WORK_DIR}")

# The plug-in in a folder of each test's own with the fake (or real) companions, the fakes'
# control and log files, its message boxes caught: for the encoder's tests and the whole chain.
add_library(m4a_encoder_test_support STATIC
    ${CMAKE_SOURCE_DIR}/tests/support/encoder_fixture.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/import_patch.cpp)
target_compile_options(m4a_encoder_test_support PRIVATE ${M4A_TEST_COMPILE_OPTIONS})
target_link_libraries(m4a_encoder_test_support PUBLIC m4a_test_support)
target_compile_definitions(m4a_encoder_test_support PRIVATE M4A_FAKES_DIR="${M4A_FAKES_DIR}")
