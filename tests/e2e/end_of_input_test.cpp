// SPDX-License-Identifier: MIT
// The end of input: a Ctrl-D at the terminal is not the end, and a pipe or
// file at its end leaves the tasks running and the console idle.

#include "checks.h"

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

TEST(EndOfInput, CtrlDAtTheTerminalIsNotTheEnd)
{
    program_run run;
    ASSERT_TRUE(started_in_mode0(&run));
    type(&run, "\x04");
    EXPECT_TRUE(console_stays_idle(&run));
    EXPECT_TRUE(still_running(&run));
    type(&run, "\x04");
    const instant typed = type(&run, "b\n");
    EXPECT_TRUE(each_printed(&run, tasks_woken_by(0, 1), typed, command_limit()))
        << "\"b\" after Ctrl-D";
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run, "\x04q\n"));
}

struct FinishedInput : named_case {
    input_source source;
    const char *bytes; // the whole input, with no "q"
};

class FinishedInputTest : public testing::TestWithParam<FinishedInput> {};

TEST_P(FinishedInputTest, AppliesItsCommandsThenRunsOnIdleUntilSigterm)
{
    const FinishedInput &row = GetParam();
    program_run run;
    launch_options options;
    options.input = row.source;
    options.file_content = row.bytes;
    ASSERT_TRUE(launched(&run, options));
    if (row.source == input_source::pipe) {
        type(&run, row.bytes);
        close_input(&run);
    }
    std::vector<instant> woke;
    ASSERT_TRUE(each_printed(&run, tasks_woken_by(0, 1), run.launched_at, start_limit(), &woke))
        << "mode 1 was not applied";
    EXPECT_TRUE(console_stays_idle(&run));
    const std::vector<output_line> lines = snapshot(&run);
    EXPECT_TRUE(all_silent_from(lines, tasks_silenced_by(0, 1), applied_at(woke)));
    const std::chrono::nanoseconds longest = longest_period(tasks_active_in(1));
    for (int id : tasks_active_in(1)) {
        EXPECT_FALSE(times_of(lines, id, lines.back().at - longest - 2 * lateness()).empty())
            << "task " << id << " stopped running after the end of input";
    }
    EXPECT_TRUE(still_running(&run));

    const instant signalled = now();
    send_signal(&run, SIGTERM);
    ASSERT_TRUE(wait_for_exit(&run, signalled, exit_limit())) << report(&run);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM)
        << "SIGTERM ends it by its default action; " << report(&run);
    EXPECT_TRUE(clean_output(&run));
}

INSTANTIATE_TEST_SUITE_P(EndOfInput, FinishedInputTest,
                         testing::Values(FinishedInput{{"FileHoldingB"}, input_source::file, "b"},
                                         FinishedInput{
                                             {"PipeClosedAfterB"}, input_source::pipe, "xb\n"}),
                         row_name<FinishedInput>);

} // namespace
