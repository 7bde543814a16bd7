// SPDX-License-Identifier: MIT
// A mode_state of the test's own, with its own semaphores and the program's
// mode table, and small probes of it.
#pragma once

#include "program_facts.h"
#include "task.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <unistd.h>

static_assert(rtmodes_facts::TASK_COUNT == NUM_TASKS && rtmodes_facts::MODE_COUNT == NUM_MODES);

// The program's own mode table, as the tests expect it.
inline constexpr const auto &PROGRAM_TABLE = rtmodes_facts::MODE_TABLE;

// A mode table as a value: task first, mode second.
using mode_table = std::array<std::array<int, NUM_MODES>, NUM_TASKS>;

inline mode_table program_table()
{
    mode_table table{};
    for (size_t i = 0; i < NUM_TASKS; ++i) {
        for (size_t m = 0; m < NUM_MODES; ++m) {
            table[i][m] = PROGRAM_TABLE[i][m];
        }
    }
    return table;
}

class ModeStateFixture : public testing::Test {
  protected:
    void SetUp() override
    {
        use_table(program_table());
        for (auto &sem : state.task_sem) {
            ASSERT_EQ(sem_init(&sem, 0, 0), 0);
        }
    }

    void use_table(const mode_table &table)
    {
        for (size_t i = 0; i < NUM_TASKS; ++i) {
            for (size_t m = 0; m < NUM_MODES; ++m) {
                state.active[i][m] = table[i][m];
            }
        }
    }

    void TearDown() override
    {
        for (auto &sem : state.task_sem) {
            sem_destroy(&sem);
        }
    }

    // A descriptor of row `id`; the mode operations read no period or
    // priority, so these are placeholders.
    task_info info_for(int32_t id)
    {
        return task_info{id, 1000, 1, &state};
    }

    std::array<int, NUM_TASKS> sem_values()
    {
        std::array<int, NUM_TASKS> values{};
        for (int i = 0; i < NUM_TASKS; ++i) {
            sem_getvalue(&state.task_sem[i], &values[i]);
        }
        return values;
    }

    bool lock_is_free()
    {
        return rtmodes_test::lock_is_free(&state.lock);
    }

    // Whether the kernel shows what a thread of this process is blocked in
    // (/proc/self/task/TID/syscall), as waits_on needs.
    static bool thread_waits_shown()
    {
        return rtmodes_test::wait_of(getpid(), gettid()).readable;
    }

    // Waits until the thread whose id `tid` will hold, once it has started,
    // is blocked on the futex inside the `size` bytes at `object` (the lock
    // or a semaphore of `state`). Result: whether it was seen so.
    static bool waits_on(const std::atomic<pid_t> *tid, const void *object, size_t size)
    {
        return rtmodes_test::eventually(
            [&] {
                return tid->load() != 0 && rtmodes_test::blocked_on(
                                               rtmodes_test::wait_of(getpid(), *tid), object, size);
            },
            rtmodes_test::scaled(std::chrono::milliseconds(2000)));
    }

    void set_modes(int32_t current, int32_t requested)
    {
        pthread_mutex_lock(&state.lock);
        state.current_mode = current;
        state.requested_mode = requested;
        pthread_mutex_unlock(&state.lock);
    }

    mode_state state{{}, 0, 0, PTHREAD_MUTEX_INITIALIZER, {}};
};
