// SPDX-License-Identifier: MIT
// The mode manager thread run against a mode_state of the test's own.

#include "mode_state_fixture.h"
#include "program_facts.h"
#include "task.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace {

using rtmodes_test::fifo_allowed;
using rtmodes_test::scaled;
using namespace std::chrono_literals;

using rtmodes_facts::posts_of_change;

constexpr int32_t MANAGER_TEST_PRIORITY = 5;
constexpr int32_t MANAGER_TEST_PERIOD_US = 10000;
// The longest period the manager's contract allows.
constexpr int32_t LONGEST_PERIOD_US = 1000000;

class ManagerThread : public ModeStateFixture {
  protected:
    void TearDown() override
    {
        // The manager's one cancellation point is its sleep, where it holds
        // no lock, so cancelling never leaves the lock held.
        if (running) {
            pthread_cancel(thread);
            pthread_join(thread, nullptr);
        }
        ModeStateFixture::TearDown();
    }

    void start()
    {
        ASSERT_EQ(pthread_create(&thread, nullptr, taskmanager, &descriptor), 0);
        running = true;
        ASSERT_TRUE(rtmodes_test::eventually(
            [&] {
                tid = rtmodes_test::thread_named(getpid(), rtmodes_facts::MANAGER_THREAD_NAME);
                return tid > 0;
            },
            scaled(2000ms)))
            << "no thread named " << rtmodes_facts::MANAGER_THREAD_NAME;
        if (!rtmodes_test::wait_of(getpid(), tid).readable) {
            GTEST_SKIP() << "/proc/self/task/TID/syscall cannot be read here";
        }
    }

    [[nodiscard]] rtmodes_test::thread_wait manager_wait() const
    {
        return rtmodes_test::wait_of(getpid(), tid);
    }

    [[nodiscard]] bool held_by_the_lock() const
    {
        return rtmodes_test::blocked_on(manager_wait(), &state.lock, sizeof state.lock);
    }

    [[nodiscard]] bool sleeping() const
    {
        return rtmodes_test::in_clock_sleep(manager_wait());
    }

    // Lets `count` whole polls happen, each begun after the call: the test
    // holds the lock until the manager waits for it at the start of a poll,
    // then lets it go and waits until the manager sleeps after that poll.
    // The lock must be free when the manager sleeps.
    testing::AssertionResult complete_polls(int count)
    {
        for (int i = 0; i < count; ++i) {
            pthread_mutex_lock(&state.lock);
            const bool held =
                rtmodes_test::eventually([&] { return held_by_the_lock(); }, scaled(2000ms));
            pthread_mutex_unlock(&state.lock);
            if (!held) {
                return testing::AssertionFailure() << "the manager began no poll";
            }
            if (!rtmodes_test::eventually([&] { return sleeping(); }, scaled(2000ms))) {
                return testing::AssertionFailure() << "the manager did not sleep after a poll";
            }
            if (!lock_is_free()) {
                return testing::AssertionFailure() << "the manager sleeps holding the lock";
            }
        }
        return testing::AssertionSuccess();
    }

    void request(int32_t mode)
    {
        pthread_mutex_lock(&state.lock);
        state.requested_mode = mode;
        pthread_mutex_unlock(&state.lock);
    }

    int32_t mode_in_force()
    {
        pthread_mutex_lock(&state.lock);
        const int32_t mode = state.current_mode;
        pthread_mutex_unlock(&state.lock);
        return mode;
    }

    void expect_fifo_priority(int32_t priority) const
    {
        int policy = -1;
        sched_param param{};
        pthread_getschedparam(thread, &policy, &param);
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(param.sched_priority, priority);
    }

    // The manager has made no change: mode 0 in force, no post, and its
    // descriptor's priority where it may take FIFO at all.
    void expect_no_change()
    {
        EXPECT_EQ(mode_in_force(), 0);
        EXPECT_EQ(sem_values(), (std::array<int, NUM_TASKS>{}));
        if (fifo_allowed()) {
            expect_fifo_priority(MANAGER_TEST_PRIORITY);
        }
    }

    task_info descriptor{-1, MANAGER_TEST_PERIOD_US, MANAGER_TEST_PRIORITY, &state};
    pthread_t thread{};
    pid_t tid = -1;
    bool running = false;
};

TEST_F(ManagerThread, WithoutARequestChangesNothingAndKeepsItsPriority)
{
    start();
    ASSERT_TRUE(complete_polls(5));
    expect_no_change();
}

TEST_F(ManagerThread, PollsAtOnceAtItsStartWithoutSleepingFirst)
{
    descriptor.period_us = LONGEST_PERIOD_US;
    pthread_mutex_lock(&state.lock);
    start();
    rtmodes_test::thread_wait first{};
    const bool blocked = rtmodes_test::eventually(
        [&] {
            first = manager_wait();
            return held_by_the_lock() || rtmodes_test::in_clock_sleep(first);
        },
        scaled(2000ms));
    pthread_mutex_unlock(&state.lock);
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(rtmodes_test::in_clock_sleep(first)) << "the manager slept before its first poll";
}

TEST_F(ManagerThread, AppliesEachRequestAtTheNextPollAndWakesTheEnteringTasks)
{
    start();
    request(1);
    ASSERT_TRUE(complete_polls(1));
    EXPECT_EQ(mode_in_force(), 1) << "0 -> 1 not applied at the next poll";
    EXPECT_EQ(sem_values(), posts_of_change(0, 1));

    request(0);
    ASSERT_TRUE(complete_polls(1));
    EXPECT_EQ(mode_in_force(), 0) << "1 -> 0 not applied at the next poll";
    std::array<int, NUM_TASKS> both{};
    for (size_t i = 0; i < NUM_TASKS; ++i) {
        both[i] = posts_of_change(0, 1)[i] + posts_of_change(1, 0)[i];
    }
    EXPECT_EQ(sem_values(), both);

    // Polls that find nothing new post nothing more.
    ASSERT_TRUE(complete_polls(3));
    EXPECT_EQ(sem_values(), both);
}

TEST_F(ManagerThread, SeesOnlyTheRequestPresentAtAPoll)
{
    start();
    // A request stored and replaced between two polls is never seen, and a
    // request for the mode in force changes nothing.
    request(1);
    request(0);
    ASSERT_TRUE(complete_polls(2));
    expect_no_change();
}

TEST_F(ManagerThread, DropsToPriorityOneAtItsFirstChangeAndStaysThereAtLaterPolls)
{
    if (!fifo_allowed()) {
        GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
    }
    start();
    // Each change, then polls that change nothing: the priority must not
    // go back to the descriptor's at any of them.
    for (const int32_t mode : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "change to mode " << mode);
        request(mode);
        ASSERT_TRUE(complete_polls(1));
        ASSERT_EQ(mode_in_force(), mode);
        expect_fifo_priority(rtmodes_facts::MANAGER_PRIORITY_AFTER_CHANGE);
        ASSERT_TRUE(complete_polls(3));
        SCOPED_TRACE("polls without a change after it");
        expect_fifo_priority(rtmodes_facts::MANAGER_PRIORITY_AFTER_CHANGE);
    }
}

} // namespace
