// SPDX-License-Identifier: MIT
// The program's threads as the kernel shows them: names, policies and
// priorities, with the real-time right and without it.

#include "checks.h"

#include <map>
#include <sched.h>
#include <set>
#include <unistd.h>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

struct expected_thread {
    int policy;
    int rt_priority;
};

// Thread name -> policy and priority, the main thread under "main".
using thread_table = std::map<std::string, expected_thread>;

thread_table with_fifo(int manager_priority)
{
    thread_table table = {{"main", {SCHED_OTHER, 0}}, {"manager", {SCHED_FIFO, manager_priority}}};
    for (int id = 0; id < 6; ++id) {
        table["task" + std::to_string(id)] = {SCHED_FIFO, 20 - id};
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

std::string main_thread_name(const std::vector<thread_state> &threads, pid_t pid)
{
    for (const thread_state &thread : threads) {
        if (thread.tid == pid) {
            return thread.name;
        }
    }
    return "";
}

// The program's own threads are exactly those of `expected`. A sanitizer's
// runtime thread, unnamed and so carrying the main thread's name, is
// counted apart.
testing::AssertionResult threads_are(pid_t pid, const thread_table &expected)
{
    const std::vector<thread_state> threads = read_threads(pid);
    const std::string main_name = main_thread_name(threads, pid);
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
    ok = ok && keys.size() == expected.size() && runtime_threads == SANITIZER_THREADS;
    if (!ok) {
        return testing::AssertionFailure() << "threads:" << seen;
    }
    return testing::AssertionSuccess();
}

TEST(Threads, RunUnderTheirPoliciesAndTheManagerDropsToOneForGood)
{
    if (!rtmodes_test::fifo_allowed()) {
        GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
    }
    program_run run;
    ASSERT_TRUE(started_in_mode0(&run));
    // The manager's first poll, which sets its priority, comes at its start.
    let_run(MANAGER_PERIOD + lateness());
    EXPECT_TRUE(threads_are(run.pid, with_fifo(21))) << "before any mode change";

    // A woken task's line shows that the poll is over: the manager lowers
    // itself before it posts.
    instant typed = type(&run, "b\n");
    ASSERT_TRUE(each_printed(&run, {2, 4}, typed, MANAGER_PERIOD + lateness()));
    EXPECT_TRUE(threads_are(run.pid, with_fifo(1))) << "after the first change";
    // Tasks 1 and 3 suspend at their next activations; only then does the
    // change back wake them with a line.
    let_run(std::chrono::duration_cast<milliseconds>(period_of(3)) + lateness());
    typed = type(&run, "a\n");
    ASSERT_TRUE(each_printed(&run, {1, 3}, typed, MANAGER_PERIOD + lateness()));
    EXPECT_TRUE(threads_are(run.pid, with_fifo(1))) << "after the second change";
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run));
}

TEST(Threads, WithoutRealTimeRightsTheProgramBehavesTheSameUnderTheDefaultPolicy)
{
    launch_options options;
    if (geteuid() == 0) {
        options.unprivileged = true;
    } else if (rtmodes_test::fifo_allowed()) {
        GTEST_SKIP() << "this user has the real-time right and only root can run the program "
                        "as a user without it";
    }
    const milliseconds tolerance = lateness(false);
    program_run run;
    ASSERT_TRUE(started_in_mode0(&run, options));
    if (options.unprivileged) {
        EXPECT_EQ(status_field(run.pid, "Uid").substr(0, 5), "65534");
        EXPECT_EQ(status_field(run.pid, "CapEff"), "0000000000000000");
        EXPECT_EQ(status_field(run.pid, "CapPrm"), "0000000000000000");
    }
    let_run(1300ms);
    EXPECT_TRUE(threads_are(run.pid, without_fifo()));
    std::vector<output_line> lines = snapshot(&run);
    for (int id : {2, 4}) {
        EXPECT_TRUE(silent_from(lines, id, run.launched_at));
    }
    for (int id : {0, 1, 3, 5}) {
        const size_t expected =
            static_cast<size_t>((lines.back().at - run.launched_at) / period_of(id)) - 1;
        EXPECT_TRUE(on_grid(lines, id, run.launched_at, instant::max(), tolerance, expected));
    }

    const instant typed = type(&run, "b\n");
    std::vector<instant> woke;
    ASSERT_TRUE(each_printed(&run, {2, 4}, typed, MANAGER_PERIOD + tolerance, &woke));
    let_run(900ms);
    lines = snapshot(&run);
    for (int id : {1, 3}) {
        EXPECT_TRUE(silent_from(lines, id, std::max(woke[0], woke[1]) + tolerance));
    }
    EXPECT_TRUE(threads_are(run.pid, without_fifo())) << "after a mode change";
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run));
}

} // namespace
