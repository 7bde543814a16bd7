// SPDX-License-Identifier: MIT
// The console as a user meets it: which bytes count, how "q" ends the
// program, and that arguments and a piped stdin change nothing.

#include "checks.h"

#include <algorithm>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using rtmodes_test::named_case;
using rtmodes_test::row_name;

// A line-mode row has to end its bytes with a newline, since the terminal holds a line back until
// then. A raw row needs none.
struct IgnoredBytes : named_case {
    terminal_mode mode;
    std::string bytes;
};

std::string every_byte_but_the_commands()
{
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop. Leaving out three of 256 values gives the 253 bytes of the row's name, the NUL byte
    // among them.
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
    // The mode is set before the bytes are typed. In raw mode control bytes such as 3 (Ctrl-C) and
    // 4 (Ctrl-D) reach the program as data; in line mode the terminal would turn them into a
    // signal or an end of input.
    set_terminal_mode(&run, row.mode);
    const instant typed = type(&run, row.bytes);
    EXPECT_TRUE(still_in_mode0(&run, typed));
    // The console has read past them all: a command after them works.
    EXPECT_TRUE(switches_to_mode1(&run, row.mode == terminal_mode::raw ? "b" : "b\n"));
}

INSTANTIATE_TEST_SUITE_P(Console, IgnoredBytesTest,
                         testing::Values(IgnoredBytes{{"Every253OtherBytesRaw"},
                                                      terminal_mode::raw,
                                                      every_byte_but_the_commands()},
                                         IgnoredBytes{{"UpperCaseLettersInLineMode"},
                                                      terminal_mode::line,
                                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ\nA B Q\n"}),
                         row_name<IgnoredBytes>);

using Console = ProgramTest;

TEST_F(Console, BThenAWithinOnePollChangesNothing)
{
    ASSERT_TRUE(started_in_mode0(&run));
    // The terminal passes "ba" on only at the newline, so both commands become readable together.
    // Typed as two lines, they would leave more room for a manager poll between them, and mode 1
    // could then print.
    const instant typed = type(&run, "ba\n");
    EXPECT_TRUE(still_in_mode0(&run, typed));
}

struct QuitLine : named_case {
    terminal_mode mode;
    const char *bytes;
};

using QuitTest = StartedProgramTest<QuitLine>;

TEST_P(QuitTest, EndsAtOnceWithStatusZeroWhereverItStandsInALine)
{
    const QuitLine &row = GetParam();
    set_terminal_mode(&run, row.mode);
    EXPECT_TRUE(quits_with_status_zero(&run, row.bytes));
}

// In the "qb" and "aqb" rows the program already has further commands waiting when it reads the
// "q", and must still end with status 0. The raw row shows that no Enter is needed.
INSTANTIATE_TEST_SUITE_P(
    Console, QuitTest,
    testing::Values(QuitLine{{"QAlone"}, terminal_mode::line, "q\n"},
                    QuitLine{{"QAfterOtherBytes"}, terminal_mode::line, "xyz Q q\n"},
                    QuitLine{{"QBeforeB"}, terminal_mode::line, "qb\n"},
                    QuitLine{{"QBetweenAAndB"}, terminal_mode::line, "aqb\n"},
                    QuitLine{{"RawQBeforeBWithoutEnter"}, terminal_mode::raw, "qb"}),
    row_name<QuitLine>);

using ArgumentsTest = ProgramTableTest<std::vector<std::string>>;

TEST_P(ArgumentsTest, ChangeNothing)
{
    launch_options options;
    options.arguments = GetParam();
    ASSERT_TRUE(started_in_mode0(&run, options));
    // Nothing has been typed yet, so the launch stands in for the moment of typing. An argument
    // taken as a command would show here: "b" by waking tasks, "q" by ending the program.
    EXPECT_TRUE(still_in_mode0(&run, run.launched_at));
    EXPECT_TRUE(switches_to_mode1(&run, "b\n"));
}

INSTANTIATE_TEST_SUITE_P(Console, ArgumentsTest,
                         testing::Values(std::vector<std::string>{"b"},
                                         std::vector<std::string>{"q"},
                                         std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"-1", "two words", "", "a"}));

struct OutputToAPipe : named_case {
    input_source input;
};

using OutputToAPipeTest = ProgramTableTest<OutputToAPipe>;

// To a pipe stdout is block-buffered, so the lines come in a chunk, at the
// latest when "q" ends the program; they are the lines of mode 0 all the same.
TEST_P(OutputToAPipeTest, QuitEndsTheProgramAndItsLinesAreThoseOfMode0)
{
    launch_options options;
    options.input = GetParam().input;
    options.output = output_sink::pipe;
    ASSERT_TRUE(launched(&run, options));
    // The lines may still sit in the program's buffer, so the wait goes by its threads. A "q"
    // typed earlier could end the program before each task had printed.
    ASSERT_TRUE(start_mode_printed(&run));
    EXPECT_TRUE(quits_with_status_zero(&run, "q\n"));
    // The program can be reaped while its last chunk is still unread in the pipe. A snapshot taken
    // before the reader is done could lack those lines.
    wait_for_output_end(&run, exit_limit());
    const std::vector<output_line> lines = snapshot(&run);
    for (int id : tasks_active_in(0)) {
        EXPECT_FALSE(times_of(lines, id).empty()) << "no line of task " << id;
    }
    EXPECT_TRUE(all_silent_from(lines, tasks_suspended_in(0), run.launched_at));
}

INSTANTIATE_TEST_SUITE_P(Console, OutputToAPipeTest,
                         testing::Values(OutputToAPipe{{"StdinIsTheTerminal"},
                                                       input_source::terminal},
                                         OutputToAPipe{{"StdinIsAPipe"}, input_source::pipe}),
                         row_name<OutputToAPipe>);

} // namespace
