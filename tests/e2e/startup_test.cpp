// SPDX-License-Identifier: MIT
// The program as started: mode 0, its tasks' first lines at once, and every
// task on an absolute grid of its own, even after the process was held up.

#include "checks.h"

#include <algorithm>
#include <csignal>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

using StartInMode0 = ProgramTest;

TEST_F(StartInMode0, TasksOfMode0PrintAtOnceCloseTogetherOnTheirOwnGrids)
{
    ASSERT_TRUE(launched(&run));
    std::vector<instant> first;
    ASSERT_TRUE(each_printed(&run, tasks_active_in(0), run.launched_at, start_limit(), &first));
    // Long enough for three lines of the slowest task of mode 0.
    std::this_thread::sleep_for(1300ms);
    const std::vector<output_line> lines = snapshot(&run);

    const auto [earliest, latest] = std::minmax_element(first.begin(), first.end());
    EXPECT_LE(*latest - *earliest, lateness())
        << "the first lines of the tasks of mode 0 must come together, none a period late";
    EXPECT_TRUE(all_silent_from(lines, tasks_suspended_in(0), run.launched_at)) << " in mode 0";
    const instant end = lines.back().at;
    for (int id : tasks_active_in(0)) {
        EXPECT_TRUE(on_grid(lines, id, run.launched_at, instant::max(), lateness(),
                            periods_between(*earliest, end, id)));
    }
}

// A task held up past its activations (here the whole process, stopped)
// runs each missed activation at once on resumption, one line each, and
// then prints on its original grid again: activations are absolute times,
// never a sleep measured from the last line.
TEST_F(StartInMode0, HeldUpTasksCatchUpAndReturnToTheirOriginalGrid)
{
    constexpr milliseconds HELD{350};
    ASSERT_TRUE(started_in_mode0(&run));
    std::this_thread::sleep_for(450ms);
    const instant stopped = rtmodes_test::realtime_now();
    send_signal(&run, SIGSTOP);
    std::this_thread::sleep_for(HELD);
    const instant resumed = rtmodes_test::realtime_now();
    send_signal(&run, SIGCONT);
    std::this_thread::sleep_for(1300ms);
    const std::vector<output_line> lines = snapshot(&run);

    for (int id : tasks_active_in(0)) {
        const std::vector<instant> times = times_of(lines, id);
        ASSERT_FALSE(times.empty());
        // The grid as the lines before the stop show it.
        const instant base =
            grid_base(times, times_of(lines, id, instant::min(), stopped).size(), period_of(id));
        // An activation missed while stopped is due at once on resumption,
        // the others on the grid.
        std::vector<instant> expected;
        for (size_t k = 0; k < times.size(); ++k) {
            const instant due = base + static_cast<instant::rep>(k) * period_of(id);
            expected.push_back(due >= stopped && due < resumed ? resumed : due);
        }
        EXPECT_TRUE(arrivals_hold(times, expected, times.size(), lateness(), lines.back().at,
                                  period_of(id)))
            << "task " << id << ", resumed "
            << std::chrono::duration_cast<milliseconds>(resumed - times.front()).count()
            << " ms after its first line";
        // Every activation due by the end of the run has its line.
        const size_t due_by_end = static_cast<size_t>((lines.back().at - base) / period_of(id)) + 1;
        EXPECT_GE(times.size() + 1, due_by_end) << "task " << id << " skipped activations";
    }
}

} // namespace
