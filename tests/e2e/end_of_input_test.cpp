// SPDX-License-Identifier: MIT
// The end of input: a Ctrl-D at the terminal is not the end; a pipe or file
// at its end, or a stdin that cannot be read at all, leaves the tasks
// running and the console idle.

#include "checks.h"

#include <algorithm>
#include <csignal>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using rtmodes_test::named_case;
using rtmodes_test::row_name;

using EndOfInput = ProgramTest;

TEST_F(EndOfInput, CtrlDAtTheTerminalIsNotTheEnd)
{
    ASSERT_TRUE(started_in_mode0(&run));
    type(&run, "\x04");
    EXPECT_TRUE(console_stays_idle(&run));
    EXPECT_TRUE(still_running(&run));
    type(&run, "\x04");
    const instant typed = type(&run, "b\n");
    EXPECT_TRUE(each_printed(&run, tasks_woken_by(0, 1), typed, command_limit()))
        << "\"b\" after Ctrl-D";
    EXPECT_TRUE(quits_with_status_zero(&run, "\x04q\n"));
}

struct FinishedInput : named_case {
    input_source source;
    const char *bytes; // the whole input, with no "q"
    int mode;          // the mode that those bytes leave in force
    bool nonblocking = false;
};

using FinishedInputTest = ProgramTableTest<FinishedInput>;

TEST_P(FinishedInputTest, AppliesItsCommandsThenRunsOnIdleUntilSigterm)
{
    const FinishedInput &row = GetParam();
    launch_options options;
    options.input = row.source;
    options.file_content = row.bytes;
    options.input_nonblocking = row.nonblocking;
    ASSERT_TRUE(launched(&run, options));
    if (row.source == input_source::pipe) {
        ASSERT_TRUE(mode0_running(&run));
        type(&run, row.bytes);
        close_input(&run);
    }
    std::vector<instant> woke;
    ASSERT_TRUE(
        each_printed(&run, tasks_woken_by(0, row.mode), run.launched_at, start_limit(), &woke))
        << "mode " << row.mode << " was not applied";
    if (row.mode == START_MODE) {
        ASSERT_TRUE(mode0_running(&run));
    }
    EXPECT_TRUE(console_stays_idle(&run));
    const std::vector<output_line> lines = snapshot(&run);
    if (row.mode == START_MODE) {
        EXPECT_TRUE(all_silent_from(lines, tasks_suspended_in(START_MODE), run.launched_at));
    } else {
        EXPECT_TRUE(
            all_silent_from(lines, tasks_silenced_by(START_MODE, row.mode), applied_at(woke)));
    }
    const std::chrono::nanoseconds longest = longest_period(tasks_active_in(row.mode));
    for (int id : tasks_active_in(row.mode)) {
        EXPECT_FALSE(times_of(lines, id, lines.back().at - longest - 2 * lateness()).empty())
            << "task " << id << " stopped running after the end of input";
    }
    EXPECT_TRUE(still_running(&run));

    const instant signalled = rtmodes_test::realtime_now();
    send_signal(&run, SIGTERM);
    ASSERT_TRUE(wait_for_exit(&run, signalled, exit_limit())) << report(&run);
    EXPECT_TRUE(ended_by_signal(&run, SIGTERM))
        << "SIGTERM ends it by its default action; " << report(&run);
}

// A read error ends input as the end of a file does: a directory, which
// every read refuses (EISDIR), and no stdin at all (EBADF). A non-blocking
// pipe at its end is at its end, not waiting for more.
INSTANTIATE_TEST_SUITE_P(
    EndOfInput, FinishedInputTest,
    testing::Values(FinishedInput{{"FileHoldingB"}, input_source::file, "b", 1},
                    FinishedInput{{"PipeClosedAfterB"}, input_source::pipe, "xb\n", 1},
                    FinishedInput{
                        {"NonBlockingPipeClosedAfterB"}, input_source::pipe, "xb\n", 1, true},
                    FinishedInput{{"ADirectoryThatNoReadTakes"}, input_source::directory, "", 0},
                    FinishedInput{{"NoStdinAtAll"}, input_source::closed, "", 0}),
    row_name<FinishedInput>);

// ---- The input after "q" ----------------------------------------------

struct InputAfterQuit : named_case {
    input_source source;
    const char *with_quit;         // the file's content, or one write to the pipe or terminal
    const char *later;             // written once the program has ended; nullptr for a file
    std::vector<std::string> left; // the lines that the next reader of stdin gets
};

class InputAfterQuitTest : public testing::TestWithParam<InputAfterQuit> {};

// A shell runs the program and then reads the same stdin, as
// `{ rtmodes >/dev/null; cat; } < input` does, saying when the program has
// ended; the shell's arguments are the program's command.
constexpr const char *RUN_THEN_READ = R"("$0" "$@" >/dev/null; echo ended; exec cat)";
constexpr const char *ENDED = "ended";

// The console reads through stdio, which reads ahead of the "q": what
// stdio took with it goes with the program, and what the next reader gets
// depends on the input. A file is left just past the "q".
TEST_P(InputAfterQuitTest, TheNextReaderGetsWhatStdioDidNotTakeWithTheQuit)
{
    const InputAfterQuit &row = GetParam();
    launch_options options;
    options.input = row.source;
    options.file_content = row.with_quit;
    const std::string shell = rtmodes_test::find_on_path("sh");
    if (shell.empty()) {
        GTEST_SKIP() << "no sh on PATH to run the program and then read its stdin";
    }
    options.prefix = {shell, "-c", RUN_THEN_READ};
    program_run run;
    ASSERT_TRUE(launched(&run, options));
    if (row.source != input_source::file) {
        type(&run, row.with_quit);
    }
    const auto ended = [](const std::vector<output_line> &lines) {
        return std::any_of(lines.begin(), lines.end(),
                           [](const output_line &line) { return line.text == ENDED; });
    };
    ASSERT_TRUE(wait_until(&run, start_limit() + exit_limit(), ended))
        << "the program did not end at \"q\"; " << report(&run);
    if (row.later != nullptr) {
        type(&run, row.later);
    }
    if (row.source == input_source::pipe) {
        close_input(&run);
    } else if (row.source == input_source::terminal) {
        type(&run, "\x04");
    }
    ASSERT_TRUE(wait_for_exit(&run, rtmodes_test::realtime_now(), exit_limit())) << report(&run);
    wait_for_output_end(&run, exit_limit());
    std::vector<std::string> texts;
    for (const output_line &line : snapshot(&run)) {
        texts.push_back(line.text);
    }
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), ENDED);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()), row.left);
}

INSTANTIATE_TEST_SUITE_P(EndOfInput, InputAfterQuitTest,
                         testing::Values(InputAfterQuit{{"AFileIsLeftJustPastTheQ"},
                                                        input_source::file,
                                                        "xq\nREST\n",
                                                        nullptr,
                                                        {"", "REST"}},
                                         InputAfterQuit{{"APipeLosesWhatCameInTheReadOfTheQ"},
                                                        input_source::pipe,
                                                        "xq\nREST\n",
                                                        "LATER\n",
                                                        {"LATER"}},
                                         InputAfterQuit{{"ATerminalLosesTheRestOfTheLine"},
                                                        input_source::terminal,
                                                        "xqREST\nNEXT\n",
                                                        "LATER\n",
                                                        {"NEXT", "LATER"}}),
                         row_name<InputAfterQuit>);

} // namespace
