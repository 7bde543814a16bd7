// SPDX-License-Identifier: MIT
// The program as started: mode 0, its tasks' first lines at once, and every
// task on an absolute grid of its own, even after the process was held up.

#include "checks.h"

#include <algorithm>
#include <csignal>
#include <limits>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

using StartInMode0 = ProgramTest;

// How far apart the program started the threads of `ids`, as the kernel
// counts their start (clock ticks), plus the tick that the count cuts off;
// 0 when they all started within one tick. The program starts its tasks one
// after the other, and a slow CPU spreads their starts, and so their first
// lines, by that much: a spread the lines cannot undercut, which the design
// leaves to the machine.
std::chrono::nanoseconds task_start_spread(pid_t pid, const std::vector<int> &ids)
{
    const std::vector<rtmodes_test::thread_state> threads = named_threads(pid);
    long long first = std::numeric_limits<long long>::max();
    long long last = std::numeric_limits<long long>::min();
    for (int id : ids) {
        const rtmodes_test::thread_state *thread =
            thread_of(threads, rtmodes_facts::task_thread_name(id));
        if (thread != nullptr) {
            first = std::min(first, thread->start_ticks);
            last = std::max(last, thread->start_ticks);
        }
    }
    if (last <= first) {
        return std::chrono::nanoseconds{0};
    }
    return rtmodes_test::ticks_to_time(last - first + 1);
}

TEST_F(StartInMode0, TasksOfMode0PrintAtOnceCloseTogetherOnTheirOwnGrids)
{
    ASSERT_TRUE(launched(&run));
    std::vector<instant> first;
    ASSERT_TRUE(each_printed(&run, tasks_active_in(0), run.launched_at, start_limit(), &first));
    // Long enough for three lines of the slowest task of mode 0.
    std::this_thread::sleep_for(1300ms);
    const std::vector<output_line> lines = snapshot(&run);

    const auto [earliest, latest] = std::minmax_element(first.begin(), first.end());
    const std::chrono::nanoseconds spread = task_start_spread(run.pid, tasks_active_in(0));
    EXPECT_LE(*latest - *earliest, lateness() + spread)
        << "the first lines of the tasks of mode 0 must come together, none a period late ("
        << in_ms(*latest - *earliest) << " ms apart; " << lateness().count() << " ms and the "
        << in_ms(spread) << " ms over which the program started their threads)";
    EXPECT_TRUE(all_silent_from(lines, tasks_suspended_in(0), run.launched_at)) << " in mode 0";
    const instant end = lines.back().at;
    // Each grid from the task's second line on: its first line is the
    // thread's first write, which a slow CPU holds back past the tolerance
    // (tens of ms in an emulated guest), while its grid stays that of its
    // first activation. That the first lines come at once is judged above.
    for (int id : tasks_active_in(0)) {
        const std::vector<instant> own = times_of(lines, id);
        ASSERT_GE(own.size(), 2U) << "task " << id;
        EXPECT_TRUE(on_grid(lines, id, own[1], instant::max(), lateness(),
                            periods_between(own[1], end, id)));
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
