// SPDX-License-Identifier: MIT
// The end of input: a Ctrl-D at the terminal is not the end, and a pipe or
// file at its end leaves the tasks running and the console idle.

#include "checks.h"

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using rtmodes_test::scaled;

struct cpu_use {
    std::chrono::nanoseconds main_thread{0};
    std::chrono::nanoseconds process{0};
};

// CPU time that the main thread and the whole process use over IDLE_SPAN.
cpu_use measure_cpu(pid_t pid)
{
    const std::chrono::nanoseconds main_before = console_cpu(pid);
    const long long process_before = process_cpu_ticks(pid);
    let_run(IDLE_SPAN);
    return {console_cpu(pid) - main_before, ticks_to_time(process_cpu_ticks(pid) - process_before)};
}

// A waiting console uses no CPU; the tasks together print a few lines a
// second. A spinning console would use the whole span.
testing::AssertionResult idle(const cpu_use &used)
{
    const milliseconds main_limit = idle_console_limit();
    const milliseconds process_limit = scaled(200ms);
    if (used.main_thread > main_limit || used.process > process_limit) {
        return testing::AssertionFailure()
               << "over " << IDLE_SPAN.count() << " ms the main thread used "
               << used.main_thread / 1ms << " ms of CPU (limit " << main_limit.count()
               << "), the process " << used.process / 1ms << " ms (limit " << process_limit.count()
               << ")";
    }
    return testing::AssertionSuccess();
}

TEST(EndOfInput, CtrlDAtTheTerminalIsNotTheEnd)
{
    program_run run;
    ASSERT_TRUE(started_in_mode0(&run));
    type(&run, "\x04");
    EXPECT_TRUE(idle(measure_cpu(run.pid)));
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
    const cpu_use used = measure_cpu(run.pid);
    const std::vector<output_line> lines = snapshot(&run);
    EXPECT_TRUE(idle(used));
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
