// SPDX-License-Identifier: MIT
// Lost lines are not success: after "q" the exit status is 1 when a line
// could not be written, during the run or at the last flush, and 0 when
// every line was. Nothing is written about it, and a pipe without a reader
// under SIGPIPE's default action ends the program by that signal.

#include "checks.h"

#include <csignal>
#include <unistd.h>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using rtmodes_test::named_case;
using rtmodes_test::row_name;

// How a run is expected to end.
struct expected_end {
    int status;     // the exit status, when `signal` is 0
    int signal = 0; // else the signal that ends it by its default action
};

std::string describe(const expected_end &end)
{
    return end.signal == 0
               ? "exit status " + std::to_string(end.status)
               : "signal " + std::to_string(end.signal) + " (SIG" + sigabbrev_np(end.signal) + ")";
}

bool ended_as(const program_run *run, const expected_end &end)
{
    return end.signal != 0 ? ended_by_signal(run, end.signal) : exited_with(run, end.status);
}

struct LostOutput : named_case {
    output_sink to;
    const char *path; // for output_sink::path; nullptr: a scratch file
    bool ignore_broken_pipe;
    expected_end end;
    // The file-size limit in bytes (RLIMIT_FSIZE), with SIGXFSZ ignored, as
    // `trap '' XFSZ; ulimit -f` leaves them; 0 for none.
    long file_size_limit = 0;
};

class LostOutputTest : public testing::TestWithParam<LostOutput> {};

// Every task of the start mode has printed into stdio's buffer (stdout is
// not a terminal, so nothing has been written yet) when "q" comes: the last
// flush is the first write, and whether it fails decides the status.
TEST_P(LostOutputTest, QuitEndsWithTheStatusThatTellsWhetherEveryLineWasWritten)
{
    const LostOutput &row = GetParam();
    const rtmodes_test::scratch_file file("lost-output");
    launch_options options;
    options.input = input_source::pipe;
    options.output = row.to;
    options.output_path = row.path != nullptr ? row.path : file.path;
    options.ignore_broken_pipe = row.ignore_broken_pipe;
    options.file_size_limit = row.file_size_limit;
    ASSERT_FALSE(options.output == output_sink::path && options.output_path.empty())
        << "cannot make a file here";
    program_run run;
    ASSERT_TRUE(launched(&run, options));
    ASSERT_TRUE(start_mode_printed(&run));
    const instant typed = type(&run, "q");
    ASSERT_TRUE(wait_for_exit(&run, typed, exit_limit()))
        << "still running " << exit_limit().count() << " ms after \"q\"; " << report(&run);
    wait_for_output_end(&run, exit_limit());
    EXPECT_TRUE(ended_as(&run, row.end))
        << "expected " << describe(row.end) << "; " << report(&run);
    EXPECT_TRUE(clean_output(&run)) << "the program writes no message";
    if (row.file_size_limit > 0) {
        // stdio's write of what it holds stops at the limit, inside a line.
        const std::string bytes = rtmodes_test::read_text_file(options.output_path);
        EXPECT_EQ(bytes.size(), static_cast<size_t>(row.file_size_limit));
        EXPECT_FALSE(split_output(bytes).unfinished.empty())
            << "the file at its size limit ends with a whole line";
    }
    if (row.end.signal == 0 && row.end.status == 0) {
        const whole_output output = output_of(&run);
        EXPECT_TRUE(whole_and_once(output, lifetime_of(&run)));
        for (int id : tasks_active_in(START_MODE)) {
            const std::string line = task_line(id, TASKS.at(static_cast<size_t>(id)).period_us);
            EXPECT_NE(std::find(output.lines.begin(), output.lines.end(), line), output.lines.end())
                << "no line of task " << id;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    LostOutput, LostOutputTest,
    testing::Values(LostOutput{{"ToDevFull"}, output_sink::path, "/dev/full", false, {1}},
                    LostOutput{{"StdoutClosed"}, output_sink::closed, nullptr, false, {1}},
                    LostOutput{{"APipeWithoutAReaderAndSigpipeIgnored"},
                               output_sink::widowed_pipe,
                               nullptr,
                               true,
                               {1}},
                    LostOutput{{"APipeWithoutAReaderAndSigpipeAtItsDefault"},
                               output_sink::widowed_pipe,
                               nullptr,
                               false,
                               {0, SIGPIPE}},
                    LostOutput{{"AFileThatTakesEveryLine"}, output_sink::path, nullptr, false, {0}},
                    // Fewer bytes than the first lines of the start mode, all in the last flush.
                    LostOutput{{"AFileAtItsSizeLimitWithSigxfszIgnored"},
                               output_sink::path,
                               nullptr,
                               false,
                               {1},
                               100}),
    row_name<LostOutput>);

// How many activations task `id` had from its first line to `to`, on its
// grid: the lines it would have printed had none been lost.
size_t activations(const std::vector<instant> &times, int id, instant to)
{
    return times.empty() ? 0 : static_cast<size_t>((to - times.front()) / period_of(id)) + 1;
}

// A terminal that stdin shares is one open file description with stdout,
// so a stdin left non-blocking leaves stdout non-blocking too. While the
// terminal's output is stopped (Ctrl-S) a write to it then fails at once
// (EAGAIN) instead of waiting, and that line is lost. The tasks run on;
// once the output goes on (Ctrl-Q) every line is written again, and the
// last flush after "q" has nothing left that fails: only the error seen
// during the run can tell the loss.
TEST(LostOutput, LinesLostWhileANonBlockingTerminalIsStoppedGiveStatusOne)
{
    program_run run;
    launch_options options;
    options.input_nonblocking = true;
    ASSERT_TRUE(started_in_mode0(&run, options));
    enable_flow_control(&run);
    const instant stopped = type(&run, STOP_OUTPUT);
    // Every task of the start mode falls due while the output is stopped.
    const std::vector<int> ids = tasks_active_in(START_MODE);
    std::this_thread::sleep_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(longest_period(ids)) + lateness());
    const instant resumed = type(&run, START_OUTPUT);
    EXPECT_TRUE(each_printed(&run, ids, resumed, start_limit()))
        << "the tasks stopped printing after their lines were lost";
    const std::vector<output_line> lines = snapshot(&run);
    const instant seen_until = lines.back().at;
    size_t lost = 0;
    for (int id : ids) {
        const std::vector<instant> times = times_of(lines, id, instant::min(), seen_until);
        // The last activation may be on its way: one line of slack.
        const size_t due = activations(times, id, seen_until);
        lost += due > times.size() + 1 ? due - times.size() - 1 : 0;
    }
    RecordProperty("lines_lost", std::to_string(lost));
    RecordProperty("stopped_ms", std::to_string(in_ms(resumed - stopped)));
    // The loss is what the terminal's non-blocking writes do; a terminal
    // that blocked would have kept every line, and the status would be 0.
    EXPECT_GT(lost, 0U) << "no line was lost while the non-blocking terminal was stopped";
    const instant typed = type(&run, "q\n");
    ASSERT_TRUE(wait_for_exit(&run, typed, exit_limit())) << report(&run);
    EXPECT_TRUE(ended_as(&run, {lost > 0 ? 1 : 0}))
        << lost << " lines lost; expected " << describe({lost > 0 ? 1 : 0}) << "; " << report(&run);
    wait_for_output_end(&run, exit_limit());
    EXPECT_TRUE(clean_output(&run));
}

// stdout a terminal that hangs up while SIGHUP is ignored and the commands
// come from a pipe: every line after the hang-up fails (EIO), and "q" then
// ends the program with status 1.
TEST(LostOutput, ATerminalThatHungUpGivesStatusOne)
{
    program_run run;
    launch_options options;
    options.input = input_source::pipe;
    options.ignore_hangup = true;
    ASSERT_TRUE(started_in_mode0(&run, options));
    hang_up(&run);
    // A line of the fastest task falls due after the hang-up.
    const int fastest = highest_priority_task();
    std::this_thread::sleep_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(period_of(fastest)) + lateness());
    const instant typed = type(&run, "q");
    ASSERT_TRUE(wait_for_exit(&run, typed, exit_limit())) << report(&run);
    EXPECT_TRUE(ended_as(&run, {1})) << "expected " << describe({1}) << "; " << report(&run);
}

} // namespace
