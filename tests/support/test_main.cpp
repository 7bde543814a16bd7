// SPDX-License-Identifier: MIT
// The main of every GoogleTest executable of the suites. CTest runs one test
// of it at a time (--gtest_filter names it) and reads the verdict from the
// exit status alone: 0 passed, 77 skipped (the tests' SKIP_RETURN_CODE),
// anything else failed. GoogleTest's own main exits 0 for a skip, which
// CTest would count as a pass.
#include <gtest/gtest.h>

namespace {

// The exit status that CTest takes for a skipped test.
constexpr int SKIPPED = 77;

} // namespace

// Runs the tests that the command line selects. Result: GoogleTest's status
// (0 when nothing failed, 1 otherwise), except SKIPPED when the one test run
// was skipped and nothing failed, in the test or around it (its suite's
// set-up and tear-down). A failure that comes later, at exit (a leak that
// LeakSanitizer reports, say), replaces the status on its own.
int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest &run = *testing::UnitTest::GetInstance();
    if (status == 0 && run.test_to_run_count() == 1 && run.skipped_test_count() == 1) {
        return SKIPPED;
    }
    return status;
}
