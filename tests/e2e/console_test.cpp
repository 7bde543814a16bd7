// SPDX-License-Identifier: MIT
// The console as a user meets it: which bytes count, how "q" ends the
// program, and that arguments and a piped stdin change nothing.

#include "checks.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using rtmodes_test::scaled;

// Waits a poll and a period of task 1 after `typed`, then expects mode 0
// still in force: tasks 1 and 3 print on, 2 and 4 stay silent.
testing::AssertionResult still_in_mode0(program_run *run, instant typed)
{
    output_line task1{};
    const bool task1_printed = wait_for_task_line(
        run, 1, typed + MANAGER_PERIOD + lateness(),
        std::chrono::duration_cast<milliseconds>(period_of(1)) + MANAGER_PERIOD + 2 * lateness(),
        &task1);
    let_run(200ms);
    const std::vector<output_line> lines = snapshot(run);
    for (int id : {2, 4}) {
        testing::AssertionResult silent = silent_from(lines, id, run->launched_at);
        if (!silent) {
            return silent << " although mode 1 was never asked for";
        }
    }
    if (!task1_printed) {
        return testing::AssertionFailure() << "task 1 stopped printing; " << report(run);
    }
    return still_running(run);
}

// "b" switches to mode 1: tasks 2 and 4 print within one poll.
testing::AssertionResult switches_to_mode1(program_run *run, std::string_view bytes)
{
    const instant typed = type(run, bytes);
    return each_printed(run, {2, 4}, typed, MANAGER_PERIOD + lateness());
}

struct IgnoredBytes : named_case {
    terminal_mode mode;
    std::string bytes;
};

std::string every_byte_but_the_commands()
{
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        if (b != 'a' && b != 'b' && b != 'q') {
            bytes.push_back(static_cast<char>(b));
        }
    }
    return bytes;
}

using IgnoredBytesTest = StartedProgramTest<IgnoredBytes>;

TEST_P(IgnoredBytesTest, ChangeNothingAndTheConsoleReadsOn)
{
    const IgnoredBytes &row = GetParam();
    set_terminal_mode(&run, row.mode);
    const instant typed = type(&run, row.bytes);
    EXPECT_TRUE(still_in_mode0(&run, typed));
    // The console has read past them all: a command after them works.
    EXPECT_TRUE(switches_to_mode1(&run, row.mode == terminal_mode::raw ? "b" : "b\n"));
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run, row.mode == terminal_mode::raw ? "q" : "q\n"));
}

INSTANTIATE_TEST_SUITE_P(Console, IgnoredBytesTest,
                         testing::Values(IgnoredBytes{{"Every253OtherBytesRaw"},
                                                      terminal_mode::raw,
                                                      every_byte_but_the_commands()},
                                         IgnoredBytes{{"UpperCaseLettersInLineMode"},
                                                      terminal_mode::line,
                                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ\nA B Q\n"}),
                         row_name<IgnoredBytes>);

TEST(Console, BThenAWithinOnePollChangesNothing)
{
    program_run run;
    ASSERT_TRUE(started_in_mode0(&run));
    const instant typed = type(&run, "ba\n");
    EXPECT_TRUE(still_in_mode0(&run, typed));
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run));
}

struct QuitLine : named_case {
    terminal_mode mode;
    const char *bytes;
};

using QuitTest = StartedProgramTest<QuitLine>;

TEST_P(QuitTest, EndsAtOnceWithStatusZeroAndNothingAfterItIsApplied)
{
    const QuitLine &row = GetParam();
    set_terminal_mode(&run, row.mode);
    EXPECT_TRUE(quits_with_status_zero(&run, row.bytes));
    const std::vector<output_line> lines = snapshot(&run);
    for (int id : {2, 4}) {
        EXPECT_TRUE(silent_from(lines, id, run.launched_at)) << R"(a "b" after "q" was applied)";
    }
    EXPECT_TRUE(clean_output(&run));
}

INSTANTIATE_TEST_SUITE_P(
    Console, QuitTest,
    testing::Values(QuitLine{{"QAlone"}, terminal_mode::line, "q\n"},
                    QuitLine{{"QAfterOtherBytes"}, terminal_mode::line, "xyz Q q\n"},
                    QuitLine{{"QBeforeB"}, terminal_mode::line, "qb\n"},
                    QuitLine{{"QBetweenAAndB"}, terminal_mode::line, "aqb\n"},
                    QuitLine{{"RawQBeforeBWithoutEnter"}, terminal_mode::raw, "qb"}),
    row_name<QuitLine>);

class ArgumentsTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ArgumentsTest, ChangeNothing)
{
    program_run run;
    launch_options options;
    options.arguments = GetParam();
    ASSERT_TRUE(started_in_mode0(&run, options));
    EXPECT_TRUE(still_in_mode0(&run, run.launched_at));
    EXPECT_TRUE(switches_to_mode1(&run, "b\n"));
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run));
}

INSTANTIATE_TEST_SUITE_P(Console, ArgumentsTest,
                         testing::Values(std::vector<std::string>{"b"},
                                         std::vector<std::string>{"q"},
                                         std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"-1", "two words", "", "a"}));

TEST(Console, CommandsFromAPipeWorkAndQEndsTheProgram)
{
    program_run run;
    launch_options options;
    options.input = input_source::pipe;
    ASSERT_TRUE(started_in_mode0(&run, options));
    std::vector<instant> woke;
    const instant typed = type(&run, "b");
    ASSERT_TRUE(each_printed(&run, {2, 4}, typed, MANAGER_PERIOD + lateness(), &woke));
    let_run(900ms);
    const std::vector<output_line> lines = snapshot(&run);
    for (int id : {1, 3}) {
        EXPECT_TRUE(silent_from(lines, id, std::max(woke[0], woke[1]) + scaled(20ms)));
    }
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run, "q"));
}

} // namespace
