// SPDX-License-Identifier: MIT
// Tolerances and the checks that the end-to-end tests share. Every
// tolerance is sized for a loaded 2-core machine and widened by
// RTMODES_TEST_SLACK.
#pragma once

#include "case_table.h"

#include "driver.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

namespace e2e {

// The program's manager polls at this period; a request waits at most one.
inline constexpr milliseconds MANAGER_PERIOD{50};

// How late a line may arrive behind its grid point. With SCHED_FIFO the
// program's threads are late only by wake-up and terminal latency; without
// it they wait behind whatever else runs.
milliseconds lateness(bool program_has_fifo);

// The lateness for a program started by this test process as it is.
milliseconds lateness();

// How long the program may take to print its first lines after launch.
milliseconds start_limit();

// How long the program may take to end after "q" or a fatal signal.
milliseconds exit_limit();

// Launches and reports the reason when it fails.
testing::AssertionResult launched(program_run *run, const launch_options &options = {});

// Waits until each task in `ids` has printed a line after `after`.
// On success *first, when given, holds each one's first such line time,
// in the order of `ids`.
testing::AssertionResult each_printed(program_run *run, std::initializer_list<int> ids,
                                      instant after, milliseconds timeout,
                                      std::vector<instant> *first = nullptr);

// Waits for the first lines of the mode-0 tasks after launch.
testing::AssertionResult mode0_running(program_run *run);

// Launches and waits for mode 0 to run.
testing::AssertionResult started_in_mode0(program_run *run, const launch_options &options = {});

// No line other than task lines and nothing on stderr, so far.
testing::AssertionResult clean_output(program_run *run);

// The program is still running: it has not ended by itself.
testing::AssertionResult still_running(program_run *run);

// Types `bytes`, which hold a "q", and expects the program to end with
// status 0 within exit_limit() of the typing.
testing::AssertionResult quits_with_status_zero(program_run *run, std::string_view bytes = "q\n");

// No line of task `id` arrived at or after `from`.
testing::AssertionResult silent_from(const std::vector<output_line> &lines, int id, instant from);

// The lines of task `id` in [from, to) lie on one grid of its period within
// `tolerance`, and there are at least `at_least` of them.
testing::AssertionResult on_grid(const std::vector<output_line> &lines, int id, instant from,
                                 instant to, milliseconds tolerance, size_t at_least);

// Sleeps for `duration`; tests use it to let the program run on.
void let_run(milliseconds duration);

using rtmodes_test::named_case;
using rtmodes_test::row_name;

// A table-driven test on a program started as it is and running in mode 0.
template <typename Row> class StartedProgramTest : public testing::TestWithParam<Row> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(started_in_mode0(&run));
    }

    program_run run;
};

} // namespace e2e
