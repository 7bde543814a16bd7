// SPDX-License-Identifier: MIT
// A mode_state of the test's own, with its own semaphores and the program's
// mode table, and small probes of it.
#pragma once

#include "task.h"

#include <gtest/gtest.h>

#include <array>

// The program's own mode table: tasks 0 and 5 in both modes, 1 and 3 in
// mode 0 only, 2 and 4 in mode 1 only.
constexpr int32_t PROGRAM_TABLE[NUM_TASKS][NUM_MODES] = {{1, 1}, {1, 0}, {0, 1},
                                                         {1, 0}, {0, 1}, {1, 1}};

class ModeStateFixture : public testing::Test {
  protected:
    void SetUp() override
    {
        for (int i = 0; i < NUM_TASKS; ++i) {
            for (int m = 0; m < NUM_MODES; ++m) {
                state.active[i][m] = PROGRAM_TABLE[i][m];
            }
            ASSERT_EQ(sem_init(&state.task_sem[i], 0, 0), 0);
        }
    }

    void TearDown() override
    {
        for (auto &sem : state.task_sem) {
            sem_destroy(&sem);
        }
    }

    task_info info_for(int32_t id)
    {
        return task_info{id, 100000, 20, &state};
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
        if (pthread_mutex_trylock(&state.lock) != 0) {
            return false;
        }
        pthread_mutex_unlock(&state.lock);
        return true;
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
