// SPDX-License-Identifier: MIT
// A terminal in non-canonical mode with MIN 0 answers every read at once,
// with nothing when nothing is typed: the console must wait for input, not
// read again and again, and a hang-up must still end input.

#include "checks.h"

#include <csignal>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using rtmodes_test::named_case;
using rtmodes_test::row_name;

// `stty -icanon min 0 time 0`: the bytes typed still work one by one.
using NoncanonicalMinZero = ProgramTest;

TEST_F(NoncanonicalMinZero, TheConsoleWaitsWithoutCpuAndTheCommandsStillWork)
{
    ASSERT_TRUE(started_in_mode0(&run));
    set_read_timing(&run, 0, 0);
    // A read that began in line mode returns on this byte; every read after
    // it runs under MIN 0.
    type(&run, "x");
    EXPECT_TRUE(console_stays_idle(&run));
    const instant typed = type(&run, "b");
    EXPECT_TRUE(each_printed(&run, tasks_woken_by(0, 1), typed, command_limit()))
        << "\"b\" at MIN 0";
    EXPECT_TRUE(console_stays_idle(&run)) << "after \"b\"";
    EXPECT_TRUE(quits_with_status_zero(&run, "q"));
}

struct HangUpCase : named_case {
    bool min_zero; // non-canonical with MIN 0 and TIME 0, else line mode
};

class HangUpTest : public testing::TestWithParam<HangUpCase> {};

// With SIGHUP ignored (as under nohup) the program outlives the hang-up:
// input has ended, and the console waits without using the CPU.
TEST_P(HangUpTest, EndsInputWithoutASpin)
{
    program_run run;
    launch_options options;
    options.ignore_hangup = true;
    ASSERT_TRUE(started_in_mode0(&run, options));
    if (GetParam().min_zero) {
        set_read_timing(&run, 0, 0);
        type(&run, "x");
    }
    std::this_thread::sleep_for(100ms);
    hang_up(&run);
    EXPECT_TRUE(console_stays_idle(&run)) << "after the hang-up";
    EXPECT_TRUE(still_running(&run)) << "SIGHUP was ignored";
    EXPECT_TRUE(clean_output(&run));
}

INSTANTIATE_TEST_SUITE_P(Terminal, HangUpTest,
                         testing::Values(HangUpCase{{"InLineMode"}, false},
                                         HangUpCase{{"AtMinZero"}, true}),
                         row_name<HangUpCase>);

} // namespace
