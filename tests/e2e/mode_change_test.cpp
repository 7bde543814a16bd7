// SPDX-License-Identifier: MIT
// Mode changes typed at the terminal, as the tasks' lines show them.

#include "checks.h"

#include <algorithm>

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using rtmodes_test::scaled;

struct ModeChange : named_case {
    const char *setup;  // typed first, to reach the mode the change starts from
    int setup_woken[2]; // the tasks the setup wakes, awaited before the change
    const char *command;
    int woken[2];    // inactive before, active after
    int silenced[2]; // active before, inactive after
};

using ModeChangeTest = StartedProgramTest<ModeChange>;

TEST_P(ModeChangeTest, WakesTheNewTasksAtOnePollAndSilencesTheOldOnes)
{
    const ModeChange &change = GetParam();
    if (change.setup[0] != '\0') {
        const instant typed = type(&run, change.setup);
        ASSERT_TRUE(each_printed(&run, {change.setup_woken[0], change.setup_woken[1]}, typed,
                                 MANAGER_PERIOD + lateness()));
        // Let the tasks that the change will silence run a few periods first.
        let_run(700ms);
    } else {
        let_run(300ms);
    }

    const instant typed = type(&run, change.command);
    std::vector<instant> woke;
    ASSERT_TRUE(each_printed(&run, {change.woken[0], change.woken[1]}, typed,
                             MANAGER_PERIOD + lateness(), &woke));
    // Two periods of the slowest task, so a silenced task had its chances.
    let_run(1300ms);
    const std::vector<output_line> lines = snapshot(&run);
    const instant end = lines.back().at;

    const instant applied = std::max(woke[0], woke[1]);
    EXPECT_LE(applied - std::min(woke[0], woke[1]), scaled(20ms))
        << "both tasks are posted by the same poll, so they print together";
    for (int i = 0; i < 2; ++i) {
        const int id = change.woken[i];
        EXPECT_LE(woke[i] - typed, MANAGER_PERIOD + lateness()) << "task " << id;
        // The woken task's grid starts at its wake-up, not at its old phase.
        const size_t expected = static_cast<size_t>((end - woke[i]) / period_of(id));
        EXPECT_TRUE(on_grid(lines, id, typed, instant::max(), lateness(), expected));
        EXPECT_TRUE(silent_from(lines, change.silenced[i], applied + scaled(20ms)));
    }
    // Tasks active in both modes keep one grid across the change.
    for (int id : {0, 5}) {
        const size_t expected = static_cast<size_t>((end - run.launched_at) / period_of(id)) - 1;
        EXPECT_TRUE(on_grid(lines, id, run.launched_at, instant::max(), lateness(), expected));
    }
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run));
}

INSTANTIATE_TEST_SUITE_P(
    BothDirections, ModeChangeTest,
    testing::Values(ModeChange{{"BFromMode0"}, "", {0, 0}, "b\n", {2, 4}, {1, 3}},
                    ModeChange{{"AFromMode1"}, "b\n", {2, 4}, "a\n", {1, 3}, {2, 4}}),
    row_name<ModeChange>);

// Changes 0 -> 1 -> 0 applied at two polls that both come before task 1's
// next activation leave task 1 running, with the second change's post still
// counted in its semaphore. At the next change to mode 1 that counted post
// lets task 1's wait pass once: exactly one more line, then none.
struct CountedPostSetup {
    bool placed = false; // both changes came before task 1's next activation
    std::string why;     // what went otherwise
    // Task 3 starts with task 1, so its activations normally lie on task
    // 1's grid and the same changes leave it a counted post too.
    bool task3_posted = false;
    instant first_applied{}; // when "b" woke task 2
};

CountedPostSetup change_away_and_back(program_run *run)
{
    CountedPostSetup setup;
    output_line task1{};
    if (!wait_for_task_line(run, 1, now() + 50ms, scaled(1000ms), &task1)) {
        setup.why = "no line of task 1";
        return setup;
    }
    type(run, "b\n");
    output_line woken{};
    if (!wait_for_task_line(run, 2, task1.at, MANAGER_PERIOD + lateness(), &woken)) {
        setup.why = "\"b\" woke no task 2";
        return setup;
    }
    const instant back_typed = type(run, "a\n");
    // Whether "a" is applied before task 1's next activation is a guess made
    // before the fact, so its margin is fixed rather than a widened
    // tolerance: a try whose guess fails is made again.
    constexpr milliseconds GUESS_MARGIN{30};
    const instant back_applied = back_typed + MANAGER_PERIOD + GUESS_MARGIN;
    const instant task1_due = task1.at + period_of(1);
    if (back_applied >= task1_due - GUESS_MARGIN) {
        setup.why = "the change back may come after task 1's activation";
        return setup;
    }
    let_run(std::chrono::duration_cast<milliseconds>(task1_due - now()) + lateness() + 50ms);
    const std::vector<output_line> lines = snapshot(run);
    // Had task 1 suspended at its activation, the change back would have
    // woken it with a line off its grid, late.
    const std::vector<instant> task1_after =
        times_of(lines, 1, task1.at + std::chrono::microseconds(1));
    if (task1_after.empty() || task1_after.front() > task1_due + lateness()) {
        setup.why = "task 1 did not go on on its grid through the two changes";
        return setup;
    }
    // Task 3's grid, from its last line before the first change, shows
    // whether its next activation too came only after the change back.
    const std::vector<instant> task3 = times_of(lines, 3, run->launched_at, woken.at);
    setup.task3_posted =
        !task3.empty() && task3.back() + period_of(3) - lateness() > back_applied + lateness();
    if (setup.task3_posted) {
        // The guess above assumes the console stored "a" promptly; on a
        // loaded machine it may not have. Had task 3 suspended before the
        // change back, that change would have woken it with a line off its
        // grid and used up the post, so only a line on the grid confirms it.
        const instant task3_due = task3.back() + period_of(3);
        const auto until_due = std::chrono::duration_cast<milliseconds>(task3_due - now());
        let_run(until_due + lateness() + 10ms);
        const std::vector<instant> task3_next =
            times_of(snapshot(run), 3, woken.at, instant::max());
        setup.task3_posted = !task3_next.empty() && task3_next.front() <= task3_due + lateness();
    }
    setup.first_applied = woken.at;
    setup.placed = true;
    return setup;
}

TEST(CountedWakeUp, TwoQuickChangesLeaveTask1OneMoreLineAtTheNextChange)
{
    // Placing two polls inside one period of task 1 needs the manager's
    // polls on time, which only SCHED_FIFO gives on a loaded machine.
    if (!rtmodes_test::fifo_allowed()) {
        GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
    }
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

        // Tasks 2 and 4, woken by the first change, must have suspended
        // again before the next change can wake them with a line.
        const instant suspended = setup.first_applied + period_of(4) + lateness();
        output_line task1{};
        ASSERT_TRUE(wait_for_task_line(&run, 1, suspended, scaled(1500ms), &task1));
        const instant typed = type(&run, "b\n");
        std::vector<instant> woke;
        ASSERT_TRUE(each_printed(&run, {2, 4}, typed, MANAGER_PERIOD + lateness(), &woke));
        const instant applied = std::max(woke[0], woke[1]) + scaled(20ms);
        // Three periods of task 3: its counted line and two without a line.
        let_run(1300ms);
        const std::vector<output_line> lines = snapshot(&run);

        const std::vector<instant> task1_after = times_of(lines, 1, applied);
        ASSERT_EQ(task1_after.size(), 1U)
            << "task 1 must print exactly one more line after the change, then none; "
            << report(&run);
        EXPECT_LE(task1_after[0] - task1.at, period_of(1) + lateness())
            << "the counted line comes at task 1's next activation";
        if (setup.task3_posted) {
            EXPECT_EQ(times_of(lines, 3, applied).size(), 1U)
                << "task 3 kept a counted post from the same changes";
        }
        EXPECT_TRUE(clean_output(&run));
        EXPECT_TRUE(quits_with_status_zero(&run));
        return;
    }
    FAIL() << "could not place two changes before task 1's next activation in " << ATTEMPTS
           << " tries:" << missed;
}

} // namespace
