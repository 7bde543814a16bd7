// SPDX-License-Identifier: MIT
// The tests' mirror of the program's facts (tests/support/program_facts.h)
// against the running program, so that a change to one without the other
// fails here, with the fact named.

#include "checks.h"

#include <algorithm>
#include <sched.h>
#include <tuple>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One per sleep: the manager's count is its number of polls.
long long voluntary_switches(pid_t pid, pid_t tid)
{
    const std::string count = rtmodes_test::status_field(pid, "voluntary_ctxt_switches", tid);
    return count.empty() ? -1 : std::stoll(count);
}

using ProgramFacts = ProgramTest;

TEST_F(ProgramFacts, TheTestsMirrorAgreesWithTheRunningProgram)
{
    ASSERT_TRUE(started_in_mode0(&run));

    // Thread names. Their policies and priorities against the mirror are
    // the thread test's (Threads.RunUnderTheirPolicies...).
    const std::vector<rtmodes_test::thread_state> threads = named_threads(run.pid);
    for (const rtmodes_facts::task_fact &task : rtmodes_facts::TASKS) {
        const std::string name = rtmodes_facts::task_thread_name(task.id);
        ASSERT_NE(thread_of(threads, name), nullptr) << "no thread named " << name;
    }
    const rtmodes_test::thread_state *manager =
        thread_of(threads, rtmodes_facts::MANAGER_THREAD_NAME);
    ASSERT_NE(manager, nullptr) << "no thread named " << rtmodes_facts::MANAGER_THREAD_NAME;

    // The manager's period: one sleep, so one voluntary switch, per poll.
    constexpr milliseconds SPAN{1000};
    const long long switches_before = voluntary_switches(run.pid, manager->tid);
    std::this_thread::sleep_for(SPAN);
    const long long polls = voluntary_switches(run.pid, manager->tid) - switches_before;
    const long long expected_polls = SPAN / MANAGER_PERIOD;
    EXPECT_GE(polls, expected_polls - 2)
        << "the manager polls less often than every " << MANAGER_PERIOD.count() << " ms";
    EXPECT_LE(polls, 2 * expected_polls)
        << "the manager polls more often than every " << MANAGER_PERIOD.count() << " ms";

    // Lines: only the mirror's, from the tasks of the start mode, at their
    // periods.
    std::vector<output_line> lines = snapshot(&run);
    const instant seen_until = rtmodes_test::realtime_now();
    EXPECT_TRUE(clean_output(&run)) << "lines that are not the mirror's task lines";
    for (int id : tasks_active_in(rtmodes_facts::START_MODE)) {
        const std::vector<instant> own = times_of(lines, id);
        ASSERT_GE(own.size(), 2U) << "task " << id;
        // Arrival times, not spacings: a line held back in delivery shortens
        // the gap after it, but leaves the grid of the mirror's period. The
        // grid is judged from the second line on: the first is the thread's
        // first write, which a slow CPU can hold back past the tolerance
        // (the start of the grid itself is the start-up tests' to judge).
        const size_t periods = periods_between(own[1], seen_until, id);
        EXPECT_TRUE(
            on_grid(lines, id, own[1], seen_until, lateness(), periods > 0 ? periods - 1 : 0))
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
        ASSERT_TRUE(suspended_tasks_wait(&run, from)) << "before change " << from << " -> " << to;
        const instant typed = type(&run, command);
        std::vector<instant> woke;
        ASSERT_TRUE(each_printed(&run, tasks_woken_by(from, to), typed, command_limit(), &woke))
            << "change " << from << " -> " << to;
        // Every silenced task has had an activation since, and every
        // active one a line.
        std::this_thread::sleep_for(std::chrono::duration_cast<milliseconds>(longest) + lateness());
        lines = snapshot(&run);
        // A change that wakes no task shows only that it came within the limit.
        const instant applied = woke.empty() ? typed + command_limit() : applied_at(woke);
        EXPECT_TRUE(all_silent_from(lines, tasks_silenced_by(from, to), applied))
            << "change " << from << " -> " << to;
        for (int id : tasks_active_in(to)) {
            EXPECT_FALSE(times_of(lines, id, applied).empty())
                << "task " << id << " does not run in mode " << to;
        }
    }
}

} // namespace
