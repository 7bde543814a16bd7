// SPDX-License-Identifier: MIT
// The mode operations on a mode_state of the test's own: which semaphores a
// change posts, what the mode checks answer, that the lock is always free
// again, and how a suspended task resumes.

#include "case_table.h"
#include "mode_state_fixture.h"
#include "program_facts.h"
#include "task.h"
#include "test_support.h"
#include "time_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using rtmodes_test::named_case;
using rtmodes_test::row_name;

using rtmodes_test::scaled;
using namespace std::chrono_literals;

using rtmodes_facts::posts_of_change;

struct ChangeCase : named_case {
    mode_table table;
    int32_t old_mode;
    int32_t new_mode;
    std::array<int, NUM_TASKS> posts;
};

class ActivateNewTask : public ModeStateFixture, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ActivateNewTask, PostsOnlyTheTasksEnteringActivityOnceEach)
{
    const ChangeCase &c = GetParam();
    use_table(c.table);
    const task_info manager = info_for(NUM_TASKS);
    activate_new_task(&manager, c.new_mode, c.old_mode);
    EXPECT_EQ(sem_values(), c.posts);
    EXPECT_EQ(state.current_mode, 0) << "the mode in force is the caller's to store";
    EXPECT_EQ(state.requested_mode, 0);
    for (size_t i = 0; i < NUM_TASKS; ++i) {
        for (size_t m = 0; m < NUM_MODES; ++m) {
            EXPECT_EQ(state.active[i][m], c.table[i][m]) << "the table is read-only";
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ProgramTable, ActivateNewTask,
    testing::Values(
        ChangeCase{{"Mode0To1"}, program_table(), 0, 1, posts_of_change(0, 1)},
        ChangeCase{{"Mode1To0"}, program_table(), 1, 0, posts_of_change(1, 0)},
        ChangeCase{{"NoChangeIn0PostsNothing"}, program_table(), 0, 0, {}},
        ChangeCase{{"NoChangeIn1PostsNothing"}, program_table(), 1, 1, {}}),
    row_name<ChangeCase>);

// Tables of the test's own, in which any row may enter activity, the first
// and the last included.
INSTANTIATE_TEST_SUITE_P(
    OwnTables, ActivateNewTask,
    testing::Values(
        ChangeCase{{"EveryRowEnters"},
                   {{{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}}, 0, 1, {1, 1, 1, 1, 1, 1}},
        ChangeCase{{"OnlyTheFirstRowEnters"},
                   {{{0, 1}, {1, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 0}}}, 0, 1, {1, 0, 0, 0, 0, 0}},
        ChangeCase{{"OnlyTheLastRowEnters"},
                   {{{1, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 0}, {0, 1}}}, 0, 1, {0, 0, 0, 0, 0, 1}},
        ChangeCase{{"FirstAndLastEnterGoingTo0"},
                   {{{1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 1}, {1, 0}}}, 1, 0, {1, 0, 0, 0, 0, 1}},
        ChangeCase{{"AlternateRowsEnter"},
                   {{{0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}}}, 0, 1, {1, 0, 1, 0, 1, 0}},
        ChangeCase{{"StayingLeavingAndAbsentRowsAreNotPosted"},
                   {{{1, 1}, {1, 0}, {0, 0}, {1, 1}, {1, 0}, {0, 0}}}, 0, 1, {}}),
    row_name<ChangeCase>);
// clang-format on

TEST_F(ModeStateFixture, PostsOfSuccessiveChangesStayCounted)
{
    // 0 -> 1 -> 0 -> 1 with nobody waiting: every entering task keeps one
    // post per change that brought it in.
    const task_info manager = info_for(NUM_TASKS);
    activate_new_task(&manager, 1, 0);
    activate_new_task(&manager, 0, 1);
    activate_new_task(&manager, 1, 0);
    std::array<int, NUM_TASKS> expected{};
    for (size_t i = 0; i < NUM_TASKS; ++i) {
        expected[i] = 2 * posts_of_change(0, 1)[i] + posts_of_change(1, 0)[i];
    }
    EXPECT_EQ(sem_values(), expected);
}

TEST_F(ModeStateFixture, TableCellsOtherThanOneAreNotPosted)
{
    // The manager posts only on an exact 0 -> 1 step of the table.
    state.active[0][0] = 0;
    state.active[0][1] = 2;
    const task_info manager = info_for(NUM_TASKS);
    activate_new_task(&manager, 1, 0);
    EXPECT_EQ(sem_values()[0], 0);
}

TEST_F(ModeStateFixture, IsInModeAnswersTheModeInForceAndFreesTheLock)
{
    for (int32_t current = 0; current < NUM_MODES; ++current) {
        // The requested mode must not leak into the answer.
        set_modes(current, 1 - current);
        for (int32_t id = 0; id < NUM_TASKS; ++id) {
            const task_info self = info_for(id);
            EXPECT_EQ(isInMode(&self), PROGRAM_TABLE[id][current])
                << "task " << id << " in mode " << current;
            EXPECT_TRUE(lock_is_free()) << "after isInMode of task " << id;
        }
    }
}

TEST_F(ModeStateFixture, IsInModeWaitsForAPollInProgress)
{
    if (!thread_waits_shown()) {
        GTEST_SKIP() << "/proc/self/task/TID/syscall cannot be read here";
    }
    // While the manager holds the lock across a poll, a task's mode check
    // must wait for it and then see the new mode, never the old one.
    const task_info self = info_for(1);
    pthread_mutex_lock(&state.lock);
    std::atomic<int32_t> answer{-1};
    std::atomic<pid_t> tid{0};
    std::thread task([&] {
        tid = gettid();
        answer = isInMode(&self);
    });
    const bool waited = waits_on(&tid, &state.lock, sizeof state.lock);
    const int32_t answered_while_held = answer.load();
    state.current_mode = 1;
    pthread_mutex_unlock(&state.lock);
    task.join();
    EXPECT_TRUE(waited) << "the mode check never waited on the held lock";
    EXPECT_EQ(answered_while_held, -1) << "isInMode returned while the lock was held";
    EXPECT_EQ(answer.load(), 0);
}

TEST_F(ModeStateFixture, CountedPostLetsTaskDisablePassAtOnceWithThePresentTime)
{
    const task_info self = info_for(3);
    sem_post(&state.task_sem[3]);
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    const timespec resumed = task_disable(&self);
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &after);

    EXPECT_GE(timespec_cmp(&resumed, &before), 0);
    EXPECT_LE(timespec_cmp(&resumed, &after), 0);
    timespec waited{};
    timespec_sub(&waited, &after, &before);
    EXPECT_LT(waited.tv_sec * NSEC_PER_SEC + waited.tv_nsec,
              std::chrono::nanoseconds(scaled(100ms)).count());
    EXPECT_EQ(sem_values()[3], 0) << "the post is consumed";
    EXPECT_TRUE(lock_is_free());
}

TEST_F(ModeStateFixture, TaskDisableBlocksUntilItsOwnSemaphoreIsPosted)
{
    if (!thread_waits_shown()) {
        GTEST_SKIP() << "/proc/self/task/TID/syscall cannot be read here";
    }
    // Another task's post, made first, must not let it through: it waits on
    // its own semaphore, with the lock free.
    sem_post(&state.task_sem[4]);
    const task_info self = info_for(2);
    std::atomic<bool> resumed{false};
    std::atomic<pid_t> tid{0};
    timespec resumed_at{};
    std::thread task([&] {
        tid = gettid();
        resumed_at = task_disable(&self);
        resumed = true;
    });
    const bool waited = waits_on(&tid, &state.task_sem[2], sizeof(sem_t));
    const bool resumed_early = resumed.load();
    const bool free_while_suspended = lock_is_free();

    timespec posted_at{};
    clock_gettime(CLOCK_REALTIME, &posted_at);
    sem_post(&state.task_sem[2]);
    task.join();
    EXPECT_TRUE(waited) << "never waited on its own semaphore";
    EXPECT_FALSE(resumed_early) << "woke without a post of its own";
    EXPECT_TRUE(free_while_suspended) << "a suspended task must not hold the lock";
    EXPECT_GE(timespec_cmp(&resumed_at, &posted_at), 0) << "resume time predates the post";
    EXPECT_EQ(sem_values(), (std::array<int, NUM_TASKS>{0, 0, 0, 0, 1, 0}));
}

} // namespace
