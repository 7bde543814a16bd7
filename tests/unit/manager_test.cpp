// SPDX-License-Identifier: MIT
// The mode manager thread run against a mode_state of the test's own.

#include "mode_state_fixture.h"
#include "task.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using rtmodes_test::fifo_allowed;
using rtmodes_test::scaled;
using namespace std::chrono_literals;

constexpr int32_t MANAGER_TEST_PRIORITY = 5;
constexpr int32_t MANAGER_TEST_PERIOD_US = 10000;

class ManagerThread : public ModeStateFixture {
  protected:
    void TearDown() override
    {
        // The manager only ever blocks in its sleep, a cancellation point,
        // so cancelling never leaves the lock held.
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

    static bool eventually(const std::function<bool()> &condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + scaled(1000ms);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void expect_fifo_priority(int32_t priority) const
    {
        int policy = -1;
        sched_param param{};
        pthread_getschedparam(thread, &policy, &param);
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(param.sched_priority, priority);
    }

    task_info descriptor{-1, MANAGER_TEST_PERIOD_US, MANAGER_TEST_PRIORITY, &state};
    pthread_t thread{};
    bool running = false;
};

TEST_F(ManagerThread, WithoutARequestChangesNothingAndKeepsItsPriority)
{
    start();
    std::this_thread::sleep_for(100ms); // ten polls
    EXPECT_EQ(mode_in_force(), 0);
    EXPECT_EQ(sem_values(), (std::array<int, NUM_TASKS>{}));
    char name[16] = {};
    pthread_getname_np(thread, name, sizeof name);
    EXPECT_STREQ(name, "manager");
    if (fifo_allowed()) {
        expect_fifo_priority(MANAGER_TEST_PRIORITY);
    }
}

TEST_F(ManagerThread, AppliesEachRequestAndWakesTheEnteringTasks)
{
    start();
    request(1);
    ASSERT_TRUE(eventually([&] { return mode_in_force() == 1; })) << "0 -> 1 not applied";
    EXPECT_EQ(sem_values(), (std::array<int, NUM_TASKS>{0, 0, 1, 0, 1, 0}));

    request(0);
    ASSERT_TRUE(eventually([&] { return mode_in_force() == 0; })) << "1 -> 0 not applied";
    EXPECT_EQ(sem_values(), (std::array<int, NUM_TASKS>{0, 1, 1, 1, 1, 0}));

    // Polls that find nothing new post nothing more.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sem_values(), (std::array<int, NUM_TASKS>{0, 1, 1, 1, 1, 0}));
    EXPECT_TRUE(lock_is_free());
}

TEST_F(ManagerThread, DropsToPriorityOneAtItsFirstChangeAndStaysThere)
{
    if (!fifo_allowed()) {
        GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
    }
    start();
    request(1);
    ASSERT_TRUE(eventually([&] { return mode_in_force() == 1; }));
    expect_fifo_priority(1);
    request(0);
    ASSERT_TRUE(eventually([&] { return mode_in_force() == 0; }));
    expect_fifo_priority(1);
}

} // namespace
