// SPDX-License-Identifier: MIT
// The program's threads as the kernel shows them: names, policies and
// priorities, with the real-time right and without it.

#include "checks.h"

#include <map>
#include <sched.h>
#include <set>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using rtmodes_test::thread_state;

struct expected_thread {
    int policy;
    int rt_priority;
};

// Thread name -> policy and priority, the main thread under "main".
using thread_table = std::map<std::string, expected_thread>;

thread_table with_fifo(int manager_priority)
{
    thread_table table = {{"main", {SCHED_OTHER, 0}},
                          {rtmodes_facts::MANAGER_THREAD_NAME, {SCHED_FIFO, manager_priority}}};
    for (const rtmodes_facts::task_fact &task : rtmodes_facts::TASKS) {
        table[rtmodes_facts::task_thread_name(task.id)] = {SCHED_FIFO, task.priority};
    }
    return table;
}

thread_table without_fifo()
{
    thread_table table = with_fifo(0);
    for (auto &[name, expected] : table) {
        expected = {SCHED_OTHER, 0};
    }
    return table;
}

// The program's own threads are exactly those of `expected`. A sanitizer's
// runtime thread or an emulator's, unnamed and so carrying the main
// thread's name, is counted apart.
testing::AssertionResult threads_are(pid_t pid, const thread_table &expected)
{
    const std::vector<thread_state> threads = rtmodes_test::read_threads(pid);
    const thread_state *main = main_thread_of(threads, pid);
    const std::string main_name = main == nullptr ? "" : main->name;
    // The main thread keeps the executable's name, which no other thread takes.
    bool ok = !main_name.empty() && !expected.contains(main_name);
    int runtime_threads = 0;
    std::set<std::string> keys;
    std::string seen;
    for (const thread_state &thread : threads) {
        seen += " " + thread.name + "(tid " + std::to_string(thread.tid) + ", policy " +
                std::to_string(thread.policy) + ", priority " + std::to_string(thread.rt_priority) +
                ")";
        if (thread.tid != pid && thread.name == main_name) {
            ++runtime_threads;
            continue;
        }
        const std::string key = thread.tid == pid ? "main" : thread.name;
        const auto found = expected.find(key);
        ok = ok && keys.insert(key).second && found != expected.end() &&
             found->second.policy == thread.policy &&
             found->second.rt_priority == thread.rt_priority;
    }
    ok = ok && keys.size() == expected.size() &&
         runtime_threads == rtmodes_test::SANITIZER_THREADS + rtmodes_test::emulator_threads();
    if (!ok) {
        return testing::AssertionFailure() << "threads:" << seen;
    }
    return testing::AssertionSuccess();
}

// The real program's threads as its configuration sets them up, and its
// manager's drop at the first change. That the manager stays at its lower
// priority through later changes and polls is decided exactly by the unit
// test ManagerThread.DropsToPriorityOneAtItsFirstChangeAndStaysThereAtLaterPolls.
using Threads = ProgramTest;

TEST_F(Threads, RunUnderTheirPoliciesAndTheManagerDropsToOneAtItsFirstChange)
{
    if (!rtmodes_test::fifo_allowed()) {
        GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
    }
    ASSERT_TRUE(started_in_mode0(&run));
    // The manager's first poll, which sets its priority, comes at its start.
    std::this_thread::sleep_for(MANAGER_PERIOD + lateness());
    EXPECT_TRUE(threads_are(run.pid, with_fifo(rtmodes_facts::MANAGER_PRIORITY)))
        << "before any mode change";

    // A woken task's line shows that the poll is over: the manager lowers
    // itself before it posts.
    const instant typed = type(&run, "b\n");
    ASSERT_TRUE(each_printed(&run, tasks_woken_by(0, 1), typed, command_limit()));
    EXPECT_TRUE(threads_are(run.pid, with_fifo(rtmodes_facts::MANAGER_PRIORITY_AFTER_CHANGE)))
        << "after the first change";
}

TEST_F(Threads, WithoutRealTimeRightsRunUnderTheDefaultPolicy)
{
    launch_options options;
    if (!without_realtime_right(&options)) {
        GTEST_SKIP() << CANNOT_RUN_WITHOUT_RIGHT;
    }
    const std::chrono::milliseconds tolerance = lateness(false);
    ASSERT_TRUE(started_in_mode0(&run, options));
    if (options.unprivileged) {
        EXPECT_EQ(rtmodes_test::status_field(run.pid, "Uid").substr(0, 5), "65534");
        EXPECT_EQ(rtmodes_test::status_field(run.pid, "CapEff"), "0000000000000000");
        EXPECT_EQ(rtmodes_test::status_field(run.pid, "CapPrm"), "0000000000000000");
    }
    // The manager's first poll comes at its start.
    std::this_thread::sleep_for(MANAGER_PERIOD + tolerance);
    EXPECT_TRUE(threads_are(run.pid, without_fifo()));
    // Lines, grids and mode changes without the right: the mode-change
    // table's rows WithoutRealTimeRights.
    const instant typed = type(&run, "b\n");
    ASSERT_TRUE(each_printed(&run, tasks_woken_by(0, 1), typed, command_limit(false)));
    EXPECT_TRUE(threads_are(run.pid, without_fifo())) << "after a mode change";
}

} // namespace
