# SPDX-License-Identifier: MIT
# cmake -DTESTS_FILE=FILE -P drop_gtest_skip_expression.cmake
#
# Takes the skip expression "[  SKIPPED ]" out of a CTest tests file that
# GoogleTest's discovery wrote, so that the exit status alone judges each test
# (see gtest_tests.cmake). Fails, leaving the file as it was, unless every
# test of the file had the expression and has SKIP_RETURN_CODE 77: a file of
# another form, as another CMake may write, must not keep it unseen.
file(READ "${TESTS_FILE}" text)
set(expression " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")

string(REGEX MATCHALL "(^|\n)add_test\\(" added "${text}")
string(REGEX MATCHALL " SKIP_RETURN_CODE 77[ )]" codes "${text}")
list(LENGTH added tests)
list(LENGTH codes coded)
string(LENGTH "${text}" before)
string(REPLACE "${expression}" "" text "${text}")
string(LENGTH "${text}" after)
string(LENGTH "${expression}" length)
math(EXPR dropped "(${before} - ${after}) / ${length}")

if(NOT dropped EQUAL tests OR NOT coded EQUAL tests)
    message(FATAL_ERROR "${TESTS_FILE}: ${tests} tests, ${dropped} with GoogleTest's skip "
        "expression and ${coded} with SKIP_RETURN_CODE 77; expected all of them with both")
endif()
file(WRITE "${TESTS_FILE}" "${text}")
