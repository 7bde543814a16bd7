// SPDX-License-Identifier: MIT
// The tests' mirror of the program's facts (tests/support/program_facts.h)
// against the running program, so that a change to one without the other
// fails here, with the fact named.

#include "checks.h"

#include <algorithm>
#include <fstream>
#include <sched.h>
#include <tuple>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

long long voluntary_switches(pid_t pid, pid_t tid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                         "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::stoll(line.substr(key.size()));
        }
    }
    return -1;
}

// Whether every task and the manager run SCHED_FIFO at the mirror's priority.
bool mirror_priorities_hold(const std::vector<thread_state> &threads)
{
    const auto holds = [&](const std::string &name, int priority) {
        const thread_state *thread = thread_of(threads, name);
        return thread != nullptr && thread->policy == SCHED_FIFO && thread->rt_priority == priority;
    };
    return holds(rtmodes_facts::MANAGER_THREAD_NAME, rtmodes_facts::MANAGER_PRIORITY) &&
           std::all_of(rtmodes_facts::TASKS.begin(), rtmodes_facts::TASKS.end(),
                       [&](const rtmodes_facts::task_fact &task) {
                           return holds(rtmodes_facts::task_thread_name(task.id), task.priority);
                       });
}

TEST(ProgramFacts, TheTestsMirrorAgreesWithTheRunningProgram)
{
    const bool fifo = rtmodes_test::fifo_allowed();
    program_run run;
    ASSERT_TRUE(started_in_mode0(&run));

    // Thread names, and with the right, policies and priorities. A thread
    // names itself before it takes its priority, so a wrong one is judged
    // only once it has had start_limit() to settle.
    std::vector<thread_state> threads = named_threads(run.pid);
    if (fifo) {
        static_cast<void>(rtmodes_test::eventually(
            [&] {
                threads = read_threads(run.pid);
                return mirror_priorities_hold(threads);
            },
            start_limit()));
    }
    for (const rtmodes_facts::task_fact &task : rtmodes_facts::TASKS) {
        const std::string name = rtmodes_facts::task_thread_name(task.id);
        const thread_state *thread = thread_of(threads, name);
        ASSERT_NE(thread, nullptr) << "no thread named " << name;
        if (fifo) {
            EXPECT_EQ(thread->policy, SCHED_FIFO) << name;
            EXPECT_EQ(thread->rt_priority, task.priority) << name;
        }
    }
    const thread_state *manager = thread_of(threads, rtmodes_facts::MANAGER_THREAD_NAME);
    ASSERT_NE(manager, nullptr) << "no thread named " << rtmodes_facts::MANAGER_THREAD_NAME;
    if (fifo) {
        EXPECT_EQ(manager->rt_priority, rtmodes_facts::MANAGER_PRIORITY);
    }

    // The manager's period: one sleep, so one voluntary switch, per poll.
    constexpr milliseconds SPAN{1000};
    const long long switches_before = voluntary_switches(run.pid, manager->tid);
    let_run(SPAN);
    const long long polls = voluntary_switches(run.pid, manager->tid) - switches_before;
    const long long expected_polls = SPAN / MANAGER_PERIOD;
    EXPECT_GE(polls, expected_polls - 2)
        << "the manager polls less often than every " << MANAGER_PERIOD.count() << " ms";
    EXPECT_LE(polls, 2 * expected_polls)
        << "the manager polls more often than every " << MANAGER_PERIOD.count() << " ms";

    // Lines: only the mirror's, from the tasks of the start mode, at their
    // periods.
    std::vector<output_line> lines = snapshot(&run);
    const instant seen_until = now();
    EXPECT_TRUE(clean_output(&run)) << "lines that are not the mirror's task lines";
    for (int id : tasks_active_in(rtmodes_facts::START_MODE)) {
        const std::vector<instant> own = times_of(lines, id);
        ASSERT_FALSE(own.empty()) << "task " << id;
        // Arrival times, not spacings: a line held back in delivery shortens
        // the gap after it, but leaves the grid of the mirror's period.
        EXPECT_TRUE(on_grid(lines, id, run.launched_at, seen_until, lateness(),
                            periods_between(own.front(), seen_until, id) - 1))
            << "task " << id << " is not on the grid of the mirror's period";
    }
    EXPECT_TRUE(
        all_silent_from(lines, tasks_suspended_in(rtmodes_facts::START_MODE), run.launched_at));

    // The mode table: what each change wakes and silences.
    std::chrono::nanoseconds longest{0};
    for (const rtmodes_facts::task_fact &task : rtmodes_facts::TASKS) {
        longest = std::max(longest, period_of(task.id));
    }
    for (const auto &[command, from, to] : {std::tuple{"b\n", 0, 1}, std::tuple{"a\n", 1, 0}}) {
        const instant typed = type(&run, command);
        std::vector<instant> woke;
        ASSERT_TRUE(each_printed(&run, tasks_woken_by(from, to), typed, command_limit(), &woke))
            << "change " << from << " -> " << to;
        // Every silenced task has had an activation since, and every
        // active one a line.
        let_run(std::chrono::duration_cast<milliseconds>(longest) + lateness());
        lines = snapshot(&run);
        EXPECT_TRUE(all_silent_from(lines, tasks_silenced_by(from, to), applied_at(woke)))
            << "change " << from << " -> " << to;
        for (int id : tasks_active_in(to)) {
            EXPECT_FALSE(times_of(lines, id, applied_at(woke)).empty())
                << "task " << id << " does not run in mode " << to;
        }
        if (fifo) {
            const std::vector<thread_state> threads_now = read_threads(run.pid);
            const thread_state *now_manager =
                thread_of(threads_now, rtmodes_facts::MANAGER_THREAD_NAME);
            ASSERT_NE(now_manager, nullptr);
            EXPECT_EQ(now_manager->rt_priority, rtmodes_facts::MANAGER_PRIORITY_AFTER_CHANGE);
        }
    }
    EXPECT_TRUE(clean_output(&run));
    EXPECT_TRUE(quits_with_status_zero(&run));
}

} // namespace
