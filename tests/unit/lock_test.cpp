// SPDX-License-Identifier: MIT
// The mode lock lends a waiter's priority to its holder, so that no thread
// between the two can hold the waiter up through the lock.

#include "case_table.h"
#include "mode_state_fixture.h"
#include "program_facts.h"
#include "task.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtmodes_test::named_case;
using rtmodes_test::row_name;
using rtmodes_test::scaled;

// The waiter is the task that the lock can hold up the most: the highest.
int waiter_task()
{
    return rtmodes_facts::highest_priority_task();
}

int32_t waiter_priority()
{
    return rtmodes_facts::TASKS.at(static_cast<size_t>(waiter_task())).priority;
}

// No thread has this effective priority: it stands for one not read.
constexpr int UNREADABLE_PRIORITY = -1000;

// The kernel's effective priority of thread `tid` of this process, as
// /proc shows it: -1 - rt_priority for a real-time thread, nice + 20 for
// the others. A thread lent a priority by a lock shows the lent one.
// UNREADABLE_PRIORITY when it cannot be read.
int effective_priority(pid_t tid)
{
    const std::vector<std::string> fields = rtmodes_test::stat_fields(getpid(), tid);
    return fields.size() > rtmodes_test::STAT_PRIORITY
               ? std::stoi(fields[rtmodes_test::STAT_PRIORITY])
               : UNREADABLE_PRIORITY;
}

constexpr int fifo_effective(int32_t rt_priority)
{
    return -1 - rt_priority;
}

// The effective priority of a thread without a real-time policy at `nice`.
constexpr int other_effective(int nice)
{
    return nice + 20;
}

struct HolderCase : named_case {
    int policy; // the holder's own scheduling: SCHED_FIFO or SCHED_OTHER
    int32_t rt_priority;
};

// The effective priority of the holder of `row` when nobody waits: a
// thread without a real-time policy keeps the niceness of the process that
// runs the test, whatever it is.
int own_effective(const HolderCase &row, int nice)
{
    return row.policy == SCHED_FIFO ? fifo_effective(row.rt_priority) : other_effective(nice);
}

class ModeLockInheritance : public ModeStateFixture,
                            public testing::WithParamInterface<HolderCase> {};

// A holder of the lock (the manager at its priority after a change, or the
// console, without a real-time policy) runs at a waiting task's priority
// until it lets go, and at its own again after.
TEST_P(ModeLockInheritance, TheHolderRunsAtTheWaitersPriorityUntilItLetsGo)
{
    if (!rtmodes_test::fifo_allowed()) {
        GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
    }
    const HolderCase &row = GetParam();
    init_mode_lock(&state);

    std::atomic<pid_t> holder_tid{0};
    std::atomic<int> holder_nice{UNREADABLE_PRIORITY};
    std::atomic<bool> release{false};
    std::atomic<int> after_release{UNREADABLE_PRIORITY};
    std::thread holder([&] {
        sched_param param{};
        param.sched_priority = row.rt_priority;
        pthread_setschedparam(pthread_self(), row.policy, &param);
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        holder_nice = errno == 0 ? nice : UNREADABLE_PRIORITY;
        pthread_mutex_lock(&state.lock);
        holder_tid = gettid();
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        pthread_mutex_unlock(&state.lock);
        after_release = effective_priority(gettid());
    });
    while (holder_tid == 0) {
        std::this_thread::sleep_for(1ms);
    }
    const int before_waiter = effective_priority(holder_tid);

    std::atomic<int32_t> in_mode{-1};
    const task_info waiter_info = {
        waiter_task(), rtmodes_facts::TASKS.at(static_cast<size_t>(waiter_task())).period_us,
        waiter_priority(), &state};
    std::thread waiter([&] {
        set_priority(waiter_priority());
        in_mode = isInMode(&waiter_info);
    });
    int lent = UNREADABLE_PRIORITY;
    rtmodes_test::eventually(
        [&] {
            lent = effective_priority(holder_tid);
            return lent == fifo_effective(waiter_priority());
        },
        scaled(1000ms));
    const bool waiter_still_waits = in_mode == -1;
    release = true;
    holder.join();
    waiter.join();

    const int own = own_effective(row, holder_nice);
    EXPECT_EQ(before_waiter, own) << "the holder's own priority, at nice " << holder_nice;
    EXPECT_TRUE(waiter_still_waits) << "the waiter passed a held lock";
    EXPECT_EQ(lent, fifo_effective(waiter_priority()))
        << "the holder was not lent the waiter's FIFO " << waiter_priority()
        << " within a second (effective priority as in /proc: -1 - FIFO priority)";
    EXPECT_EQ(after_release, own) << "the lent priority outlived the lock";
    EXPECT_EQ(in_mode, rtmodes_facts::MODE_TABLE[waiter_task()][rtmodes_facts::START_MODE])
        << "task " << waiter_task() << " in the starting mode";
    EXPECT_TRUE(lock_is_free());
}

INSTANTIATE_TEST_SUITE_P(Holders, ModeLockInheritance,
                         testing::Values(HolderCase{{"ManagerAfterAChange"},
                                                    SCHED_FIFO,
                                                    rtmodes_facts::MANAGER_PRIORITY_AFTER_CHANGE},
                                         HolderCase{
                                             {"ConsoleWithoutRealTimePolicy"}, SCHED_OTHER, 0}),
                         row_name<HolderCase>);

// Without the real-time right the lock is set up the same and guards the
// same: the mode check works and a second thread cannot pass it while held.
TEST_F(ModeStateFixture, ModeLockWorksWithoutTheRealTimeRight)
{
    const rtmodes_test::without_right_run run = rtmodes_test::run_without_realtime_right([this] {
        init_mode_lock(&state);
        const int32_t id = rtmodes_facts::tasks_suspended_in(rtmodes_facts::START_MODE).front();
        const task_info info = info_for(id);
        const bool ok = isInMode(&info) == 0 && pthread_mutex_lock(&state.lock) == 0;
        int busy = 0;
        std::thread other([&] { busy = pthread_mutex_trylock(&state.lock); });
        other.join();
        return ok && busy != 0 && pthread_mutex_unlock(&state.lock) == 0 && lock_is_free();
    });
    if (run.result == rtmodes_test::without_right_result::cannot_drop) {
        GTEST_SKIP() << "cannot drop the real-time right in a child process here";
    }
    EXPECT_EQ(run.result, rtmodes_test::without_right_result::passed)
        << "the lock failed without the real-time right; the child wrote: " << run.written;
}

} // namespace
