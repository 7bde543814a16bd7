# SPDX-License-Identifier: MIT
# The CTest test of a Python test file, run by tests/support/unittest_status.py
# so that its exit status alone says whether it passed (0), was skipped (77,
# its SKIP_RETURN_CODE) or failed:
#
#   rtmodes_python_test(NAME FILE [ARGUMENT...])
#
# The interpreter is the host's, named by path: a cross build would run
# Python3::Interpreter under the target's emulator. The target's programs
# that a test starts go through RTMODES_TEST_EMULATOR.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# A cross build's tests, and the target programs that they start, run under
# its emulator on this machine: CTest gives every test the emulator's
# command, by its full path, in RTMODES_TEST_EMULATOR, which the tests read
# when they run (tests/support/spawn.h, bench/rtbench/emulator.py). Run
# without it, on the target itself, they start the programs natively.
set(RTMODES_TEST_ENVIRONMENT "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(emulator_arguments ${CMAKE_CROSSCOMPILING_EMULATOR})
    list(POP_FRONT emulator_arguments emulator_name)
    find_program(RTMODES_TEST_EMULATOR_PATH ${emulator_name} REQUIRED)
    list(JOIN emulator_arguments " " emulator_arguments)
    set(RTMODES_TEST_ENVIRONMENT
        "RTMODES_TEST_EMULATOR=${RTMODES_TEST_EMULATOR_PATH} ${emulator_arguments}")
endif()

set(RTMODES_UNITTEST_STATUS ${PROJECT_SOURCE_DIR}/tests/support/unittest_status.py)

function(rtmodes_python_test name file)
    add_test(NAME ${name}
        COMMAND ${Python3_EXECUTABLE} ${RTMODES_UNITTEST_STATUS} ${file} ${ARGN})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    if(RTMODES_TEST_ENVIRONMENT)
        set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${RTMODES_TEST_ENVIRONMENT})
    endif()
endfunction()
