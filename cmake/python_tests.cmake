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

set(RTMODES_UNITTEST_STATUS ${PROJECT_SOURCE_DIR}/tests/support/unittest_status.py)

function(rtmodes_python_test name file)
    add_test(NAME ${name}
        COMMAND ${Python3_EXECUTABLE} ${RTMODES_UNITTEST_STATUS} ${file} ${ARGN})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
