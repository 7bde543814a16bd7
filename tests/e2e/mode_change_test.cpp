// SPDX-License-Identifier: MIT
// Mode changes typed at the terminal or into a piped stdin, with and
// without the real-time right, as the tasks' lines show them.

#include "checks.h"

#include <algorithm>

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using rtmodes_test::scaled;

struct ModeChange : named_case {
    const char *setup; // typed first, to reach the mode the change starts from
    int from;          // the mode the change starts from
    const char *command;
    int to; // the mode it asks for
    input_source input = input_source::terminal;
    bool without_rt = false; // run as a user without the real-time right
};

class ModeChangeTest : public testing::TestWithParam<ModeChange> {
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

    program_run run;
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
        let_run(700ms);
    } else {
        let_run(300ms);
    }

    const instant typed = type(&run, change.command);
    std::vector<instant> woke;
    ASSERT_TRUE(each_printed(&run, woken, typed, limit, &woke));
    // Two periods of the slowest task, so a silenced task had its chances.
    let_run(1300ms);
    const std::vector<output_line> lines = snapshot(&run);
    const instant end = lines.back().at;

    const auto [first, last] = std::minmax_element(woke.begin(), woke.end());
    EXPECT_LE(*last - *first, lateness())
        << "the woken tasks are posted by the same poll, so they print together";
    for (size_t i = 0; i < woken.size(); ++i) {
        const int id = woken[i];
        EXPECT_LE(woke[i] - typed, limit) << "task " << id;
        // The woken task's grid starts at its wake-up, not at its old phase.
        EXPECT_TRUE(on_grid(lines, id, typed, instant::max(), tolerance,
                            periods_between(woke[i], end, id)));
    }
    EXPECT_TRUE(all_silent_from(lines, silenced, applied_at(woke) + tolerance - lateness()));
    // Tasks active in both modes keep one grid across the change.
    for (int id : tasks_in_every_mode()) {
        const std::vector<instant> own = times_of(lines, id);
        ASSERT_FALSE(own.empty()) << "task " << id;
        EXPECT_TRUE(on_grid(lines, id, run.launched_at, instant::max(), tolerance,
                            periods_between(own.front(), end, id) - 1));
    }
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run));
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

// Changes 0 -> 1 -> 0 applied at two polls that both come before the next
// activation of a task that mode 1 silences leave that task running, with
// the second change's post still counted in its semaphore. At the next
// change to mode 1 that counted post lets its wait pass once: exactly one
// more line, then none. The rule itself is pinned by the unit tests of
// taskbody; this is the whole program doing it. The task is the slowest one
// that mode 1 silences, so both changes fit well inside one of its periods.
struct CountedPostSetup {
    bool placed = false;     // both changes came before the task's next activation
    std::string why;         // what went otherwise
    instant first_applied{}; // when "b" woke its tasks
};

int counted_task()
{
    return tasks_silenced_by(0, 1).back();
}

CountedPostSetup change_away_and_back(program_run *run)
{
    CountedPostSetup setup;
    const int task = counted_task();
    output_line last{};
    if (!wait_for_task_line(
            run, task, now(),
            scaled(1000ms) + std::chrono::duration_cast<milliseconds>(period_of(task)), &last)) {
        setup.why = "no line of task " + std::to_string(task);
        return setup;
    }
    type(run, "b\n");
    std::vector<instant> woke;
    if (!each_printed(run, tasks_woken_by(0, 1), last.at, command_limit(), &woke)) {
        setup.why = "\"b\" woke nothing within a poll";
        return setup;
    }
    const instant back_typed = type(run, "a\n");
    // Whether "a" is applied before the task's next activation is a guess
    // made before the fact, so its margin is fixed rather than a widened
    // tolerance: a try whose guess fails is made again.
    constexpr milliseconds GUESS_MARGIN{100};
    const instant due = last.at + period_of(task);
    if (back_typed + MANAGER_PERIOD + GUESS_MARGIN >= due - GUESS_MARGIN) {
        setup.why = "the change back may come after the activation of task " + std::to_string(task);
        return setup;
    }
    let_run(std::chrono::duration_cast<milliseconds>(due - now()) + lateness() + 10ms);
    // Had the task suspended at its activation, the change back would have
    // woken it with a line off its grid, late.
    const std::vector<instant> next = times_of(snapshot(run), task, last.at + 1us);
    if (next.empty() || next.front() > due + lateness()) {
        setup.why = "task " + std::to_string(task) + " did not go on on its grid";
        return setup;
    }
    setup.first_applied = *std::min_element(woke.begin(), woke.end());
    setup.placed = true;
    return setup;
}

TEST(CountedWakeUp, TwoQuickChangesLeaveATaskOneMoreLineAtTheNextChange)
{
    // Placing two polls inside one period of the task needs the manager's
    // polls on time, which only SCHED_FIFO gives on a loaded machine.
    if (!rtmodes_test::fifo_allowed()) {
        GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
    }
    const int task = counted_task();
    constexpr int ATTEMPTS = 3;
    std::string missed;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        program_run run;
        ASSERT_TRUE(started_in_mode0(&run));
        const CountedPostSetup setup = change_away_and_back(&run);
        if (!setup.placed) {
            // The commands missed their window on a busy machine; a fresh
            // program has no post left over from this try.
            missed += " [" + setup.why + "]";
            continue;
        }

        // The tasks woken by the first change must have suspended again
        // before the next change can wake them with a line.
        const instant suspended =
            setup.first_applied + longest_period(tasks_woken_by(0, 1)) + lateness();
        output_line last{};
        ASSERT_TRUE(wait_for_task_line(
            &run, task, suspended,
            scaled(1500ms) + std::chrono::duration_cast<milliseconds>(period_of(task)), &last));
        const instant typed = type(&run, "b\n");
        std::vector<instant> woke;
        ASSERT_TRUE(each_printed(&run, tasks_woken_by(0, 1), typed, command_limit(), &woke));
        const instant applied = applied_at(woke);
        // Its counted line and two activations without a line.
        let_run(std::chrono::duration_cast<milliseconds>(last.at + 3 * period_of(task) - now()) +
                lateness());
        const std::vector<output_line> lines = snapshot(&run);

        const std::vector<instant> after = times_of(lines, task, applied);
        ASSERT_EQ(after.size(), 1U)
            << "task " << task << " must print exactly one more line after the change, then none";
        EXPECT_LT(after[0] - last.at, 2 * period_of(task) - lateness())
            << "the counted line comes at the task's next activation, not a later one";
        for (int id : tasks_silenced_by(0, 1)) {
            // Whether the others kept a post depends on where the changes
            // fell in their periods; none can have kept two.
            EXPECT_LE(times_of(lines, id, applied).size(), 1U) << "task " << id;
        }
        EXPECT_TRUE(clean_output(&run));
        EXPECT_TRUE(quits_with_status_zero(&run));
        return;
    }
    FAIL() << "could not place two changes before the next activation of task " << task << " in "
           << ATTEMPTS << " tries:" << missed;
}

} // namespace
