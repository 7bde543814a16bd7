// SPDX-License-Identifier: MIT
// set_priority and name_thread act on the calling thread alone.

#include "task.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using rtmodes_test::fifo_allowed;

// The kernel's 15 characters of a thread name and the terminator.
constexpr size_t THREAD_NAME_SIZE = 16;

struct Scheduling {
    // No valid policy or priority is -1, so a Scheduling that was never filled in cannot pass for
    // SCHED_FIFO at a tested priority.
    int policy = -1;
    int priority = -1;
};

Scheduling scheduling_of(pthread_t thread)
{
    Scheduling s;
    sched_param param{};
    pthread_getschedparam(thread, &s.policy, &param);
    s.priority = param.sched_priority;
    return s;
}

class SetPriority : public testing::TestWithParam<int32_t> {};

TEST_P(SetPriority, GivesTheCallingThreadAloneFifoAtThatPriority)
{
    if (!fifo_allowed()) {
        GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
    }
    const Scheduling before = scheduling_of(pthread_self());
    Scheduling inside;
    // The request is made and read back inside a worker, so the thread that runs the tests keeps
    // its own scheduling. The join comes before `inside` is read, which makes the worker's write
    // visible here.
    std::thread worker([&] {
        set_priority(GetParam());
        inside = scheduling_of(pthread_self());
    });
    worker.join();

    EXPECT_EQ(inside.policy, SCHED_FIFO);
    EXPECT_EQ(inside.priority, GetParam());
    const Scheduling after = scheduling_of(pthread_self());
    EXPECT_EQ(after.policy, before.policy) << "another thread's policy changed";
    EXPECT_EQ(after.priority, before.priority);
}

// 1 and 99 are the lowest and highest SCHED_FIFO priorities on Linux.
INSTANTIATE_TEST_SUITE_P(ValidFifoPriorities, SetPriority, testing::Values(1, 15, 20, 21, 99));

TEST(SetPriorityRefused, IsSilentAndLeavesTheThreadAsItWas)
{
    // The lambda judges before and after itself and hands back a single bool, which comes out as
    // `passed` or not. What was written is checked apart from that, so a refusal that changes
    // nothing but prints a message still fails.
    const rtmodes_test::without_right_run run = rtmodes_test::run_without_realtime_right([] {
        const Scheduling before = scheduling_of(pthread_self());
        set_priority(20);
        const Scheduling after = scheduling_of(pthread_self());
        return after.policy == before.policy && after.priority == before.priority;
    });
    if (run.result == rtmodes_test::without_right_result::cannot_drop) {
        GTEST_SKIP() << "cannot drop the real-time right in a child process here";
    }
    EXPECT_EQ(run.result, rtmodes_test::without_right_result::passed)
        << "a refused request changed the scheduling";
    EXPECT_EQ(run.written, "") << "a refused request must not write anything";
}

TEST(NameThread, NamesTheCallingThreadAloneAndCutsToFifteenCharacters)
{
    char own_before[THREAD_NAME_SIZE] = {};
    pthread_getname_np(pthread_self(), own_before, sizeof own_before);
    char short_name[THREAD_NAME_SIZE] = {};
    char long_name[THREAD_NAME_SIZE] = {};
    std::thread worker([&] {
        name_thread("task3");
        pthread_getname_np(pthread_self(), short_name, sizeof short_name);
        // Given on the same thread after "task3", so a long name that was refused instead of cut
        // would still read back as "task3". The 26 characters must come back as the first 15,
        // "a-name-longer-t", since Linux refuses a longer name outright.
        name_thread("a-name-longer-than-fifteen");
        pthread_getname_np(pthread_self(), long_name, sizeof long_name);
    });
    worker.join();
    EXPECT_STREQ(short_name, "task3");
    EXPECT_STREQ(long_name, "a-name-longer-t");
    char own_after[THREAD_NAME_SIZE] = {};
    pthread_getname_np(pthread_self(), own_after, sizeof own_after);
    EXPECT_STREQ(own_after, own_before);
}

} // namespace
