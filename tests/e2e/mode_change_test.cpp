// SPDX-License-Identifier: MIT
// Mode changes typed at the terminal or into a piped stdin, with and
// without the real-time right, as the tasks' lines show them.

#include "checks.h"

#include <algorithm>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using rtmodes_test::named_case;
using rtmodes_test::row_name;
using std::chrono::milliseconds;

struct ModeChange : named_case {
    const char *setup; // typed first, to reach the mode the change starts from
    int from;          // the mode the change starts from
    const char *command;
    int to; // the mode it asks for
    input_source input = input_source::terminal;
    bool without_rt = false; // run as a user without the real-time right
};

class ModeChangeTest : public ProgramTableTest<ModeChange> {
  protected:
    void SetUp() override
    {
        launch_options options;
        options.input = GetParam().input;
        if (GetParam().without_rt && !without_realtime_right(&options)) {
            GTEST_SKIP() << CANNOT_RUN_WITHOUT_RIGHT;
        }
        const bool program_has_fifo = !GetParam().without_rt && rtmodes_test::fifo_allowed();
        tolerance = lateness(program_has_fifo);
        limit = command_limit(program_has_fifo);
        ASSERT_TRUE(started_in_mode0(&run, options));
    }

    milliseconds tolerance{};
    milliseconds limit{}; // for a typed command to show
};

TEST_P(ModeChangeTest, WakesTheNewTasksAtOnePollAndSilencesTheOldOnes)
{
    const ModeChange &change = GetParam();
    const std::vector<int> woken = tasks_woken_by(change.from, change.to);
    const std::vector<int> silenced = tasks_silenced_by(change.from, change.to);
    if (change.setup[0] != '\0') {
        const instant typed = type(&run, change.setup);
        ASSERT_TRUE(each_printed(&run, tasks_woken_by(0, change.from), typed, limit));
        // Let the tasks that the change will silence run a few periods first.
        std::this_thread::sleep_for(700ms);
    } else {
        std::this_thread::sleep_for(300ms);
    }
    // Each task that the change could wake is in its wait, none left to
    // make its mode check after the change.
    ASSERT_TRUE(suspended_tasks_wait(&run, change.from));

    const instant typed = type(&run, change.command);
    std::vector<instant> woke;
    ASSERT_TRUE(each_printed(&run, woken, typed, limit, &woke));
    // Two periods of the slowest task, so a silenced task had its chances.
    std::this_thread::sleep_for(1300ms);
    const std::vector<output_line> lines = snapshot(&run);
    const instant end = lines.back().at;

    // With no task to wake, no line shows when the change came, only that
    // it came within the limit.
    const instant applied = woke.empty() ? typed + limit : applied_at(woke);
    if (!woke.empty()) {
        const auto [first, last] = std::minmax_element(woke.begin(), woke.end());
        EXPECT_LE(*last - *first, lateness())
            << "the woken tasks are posted by the same poll, so they print together";
    }
    for (size_t i = 0; i < woken.size(); ++i) {
        const int id = woken[i];
        EXPECT_LE(woke[i] - typed, limit) << "task " << id;
        // The woken task's grid starts at its wake-up, not at its old phase.
        EXPECT_TRUE(on_grid(lines, id, typed, instant::max(), tolerance,
                            periods_between(woke[i], end, id)));
    }
    EXPECT_TRUE(all_silent_from(lines, silenced, applied + tolerance - lateness()));
    // Tasks active in both modes keep one grid across the change, judged
    // from their second line: the first is the thread's first write, which
    // a slow CPU can hold back past the tolerance.
    for (int id : tasks_in_every_mode()) {
        const std::vector<instant> own = times_of(lines, id);
        ASSERT_GE(own.size(), 2U) << "task " << id;
        const size_t periods = periods_between(own[1], end, id);
        EXPECT_TRUE(
            on_grid(lines, id, own[1], instant::max(), tolerance, periods > 0 ? periods - 1 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothDirections, ModeChangeTest,
    testing::Values(
        ModeChange{{"BFromMode0"}, "", 0, "b\n", 1}, ModeChange{{"AFromMode1"}, "b\n", 1, "a\n", 0},
        ModeChange{{"BFromMode0StdinIsAPipe"}, "", 0, "b", 1, input_source::pipe},
        ModeChange{{"AFromMode1StdinIsAPipe"}, "b", 1, "a", 0, input_source::pipe},
        ModeChange{
            {"BFromMode0WithoutRealTimeRights"}, "", 0, "b\n", 1, input_source::terminal, true},
        ModeChange{
            {"AFromMode1WithoutRealTimeRights"}, "b\n", 1, "a\n", 0, input_source::terminal, true}),
    row_name<ModeChange>);

} // namespace
