# SPDX-License-Identifier: MIT
# The CTest tests of a GoogleTest executable, one for each of its tests,
# each judged by its exit status alone:
#
#   rtmodes_gtest_tests(TARGET [TEST_PREFIX PREFIX])
#
# The executable's main is the project's own (rtmodes_test_main), which exits
# with 77, the tests' SKIP_RETURN_CODE, only when the one test it ran was
# skipped and nothing failed. GoogleTest's discovery also gives every test
# the SKIP_REGULAR_EXPRESSION "[  SKIPPED ]", which CTest obeys whatever the
# exit status: a test that skipped and then failed, in its suite's tear-down
# or at exit, would be counted as skipped. A setting of the property cannot
# take it back (CTest adds to the list), so each time discovery has written
# the tests file, drop_gtest_skip_expression.cmake takes it out.
include(GoogleTest)

set(RTMODES_DROP_GTEST_SKIP_EXPRESSION ${CMAKE_CURRENT_LIST_DIR}/drop_gtest_skip_expression.cmake)

function(rtmodes_gtest_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" TEST_PREFIX "")
    if(DEFINED arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "rtmodes_gtest_tests(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(GTest::gtest_main IN_LIST libraries)
        message(FATAL_ERROR "${target} links GTest::gtest_main, whose main exits 0 for a skipped "
            "test: link GTest::gtest, and rtmodes_gtest_tests gives it the project's main")
    endif()
    target_link_libraries(${target} PRIVATE rtmodes_test_main)
    set(prefix "")
    if(DEFINED arg_TEST_PREFIX)
        set(prefix TEST_PREFIX ${arg_TEST_PREFIX})
    endif()
    set(environment "")
    if(RTMODES_TEST_ENVIRONMENT)
        set(environment ENVIRONMENT ${RTMODES_TEST_ENVIRONMENT})
    endif()
    # A test that deadlocks fails at its timeout instead of holding the run
    # up for CTest's default of 25 minutes. Each test writes its report, with
    # the figures it records, to test-reports/<test name>.xml in the build
    # tree.
    gtest_discover_tests(${target}
        ${prefix}
        DISCOVERY_MODE POST_BUILD
        DISCOVERY_TIMEOUT 30
        XML_OUTPUT_DIR ${PROJECT_BINARY_DIR}/test-reports
        PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77 ${environment})
    # The tests file of the discovery just added, as GoogleTest.cmake names it.
    get_target_property(counter ${target} CTEST_DISCOVERED_TEST_COUNTER)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND}
            "-DTESTS_FILE=${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]_tests.cmake"
            -P ${RTMODES_DROP_GTEST_SKIP_EXPRESSION}
        VERBATIM)
endfunction()
