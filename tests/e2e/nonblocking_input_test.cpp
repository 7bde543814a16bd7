// SPDX-License-Identifier: MIT
// A stdin left non-blocking (O_NONBLOCK) by whoever shares its open file
// description: a read that would block is not the end of input. The console
// waits for input without using the CPU and hears every command, on a
// terminal and on a pipe alike.

#include "checks.h"

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using rtmodes_test::named_case;
using rtmodes_test::row_name;

struct NonBlockingInput : named_case {
    input_source source;
    const char *command_b; // "b" as this stdin delivers it
};

using NonBlockingInputTest = ProgramTableTest<NonBlockingInput>;

TEST_P(NonBlockingInputTest, TheConsoleWaitsWithoutCpuAndHearsEveryCommand)
{
    const NonBlockingInput &row = GetParam();
    launch_options options;
    options.input = row.source;
    options.input_nonblocking = true;
    ASSERT_TRUE(started_in_mode0(&run, options));
    EXPECT_TRUE(console_stays_idle(&run)) << "with nothing to read";
    const instant typed = type(&run, row.command_b);
    EXPECT_TRUE(each_printed(&run, tasks_woken_by(0, 1), typed, command_limit()))
        << "\"b\" on a non-blocking stdin";
    EXPECT_TRUE(console_stays_idle(&run)) << "after \"b\"";
    // TearDown: "q", read after the console waited again, ends it with 0.
}

// On the terminal stdout is the same open file description as stdin, so it
// is non-blocking too: a line that the terminal cannot take at once would
// be lost, and the exit status would say so (the lost-output test).
INSTANTIATE_TEST_SUITE_P(
    Console, NonBlockingInputTest,
    testing::Values(NonBlockingInput{{"OnATerminal"}, input_source::terminal, "b\n"},
                    NonBlockingInput{{"OnAPipe"}, input_source::pipe, "b"}),
    row_name<NonBlockingInput>);

} // namespace
