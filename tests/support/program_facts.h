// SPDX-License-Identifier: MIT
// The program's facts as the C++ tests expect them: the task set, the mode
// table, the manager's descriptor, the thread names and the line. This is
// the tests' one statement of them; the program's own is the configuration
// block of src/main.cpp and the constants of src/task.h. A unit test
// (tests/unit/facts_test.cpp) compares every fact of the two exactly, and
// an end-to-end test checks them against the running program. What follows
// from the facts comes from facts/facts.h, applied to this copy.
#pragma once

#include "facts.h"

#include <array>
#include <string>
#include <vector>

namespace rtmodes_facts {

inline constexpr int TASK_COUNT = 6;
inline constexpr int MODE_COUNT = 2;

struct task_fact {
    int id;
    int period_us; // µs
    int priority;  // SCHED_FIFO
};

// clang-format off
inline constexpr std::array<task_fact, TASK_COUNT> TASKS = {{
    // id  period_us  priority
    {  0,  100000,    20 },
    {  1,  200000,    19 },
    {  2,  300000,    18 },
    {  3,  400000,    17 },
    {  4,  500000,    16 },
    {  5,  600000,    15 },
}};

// 1: the task runs in that mode, 0: it is suspended.
inline constexpr int MODE_TABLE[TASK_COUNT][MODE_COUNT] = {
    // mode 0  mode 1
    {  1,      1 },     // task 0
    {  1,      0 },     // task 1
    {  0,      1 },     // task 2
    {  1,      0 },     // task 3
    {  0,      1 },     // task 4
    {  1,      1 },     // task 5
};
// clang-format on

inline constexpr int START_MODE = 0;

inline constexpr int MANAGER_PERIOD_US = 50000;         // µs
inline constexpr int MANAGER_PRIORITY = 21;             // SCHED_FIFO, until the first change
inline constexpr int MANAGER_PRIORITY_AFTER_CHANGE = 1; // SCHED_FIFO, from the first change on
inline constexpr const char *MANAGER_THREAD_NAME = "manager";
inline constexpr const char *TASK_THREAD_PREFIX = "task";

// The line a task prints, as a printf format: its id, then its period in µs.
inline constexpr const char *TASK_LINE_FORMAT = "Task %d: sto eseguendo %d\n";

// The facts above as one value, for the functions of facts.h.
inline const facts::program_facts &mirror()
{
    static const facts::program_facts value = [] {
        facts::program_facts all{{},
                                 MODE_COUNT,
                                 START_MODE,
                                 START_MODE,
                                 MANAGER_PERIOD_US,
                                 MANAGER_PRIORITY,
                                 MANAGER_PRIORITY_AFTER_CHANGE,
                                 TASK_LINE_FORMAT,
                                 TASK_THREAD_PREFIX,
                                 MANAGER_THREAD_NAME};
        for (const task_fact &task : TASKS) {
            const int *row = MODE_TABLE[task.id];
            all.tasks.push_back({task.id, task.period_us, task.priority, {row, row + MODE_COUNT}});
        }
        return all;
    }();
    return value;
}

// What follows from the mirror's facts (see facts.h).

// The text of the line that a task with this id and period prints, without
// the line end.
inline std::string task_line(int id, int period_us)
{
    return facts::task_line(mirror(), id, period_us);
}

inline std::string task_thread_name(int id)
{
    return facts::task_thread_name(mirror(), id);
}

inline std::vector<int> tasks_active_in(int mode)
{
    return facts::tasks_active_in(mirror(), mode);
}

inline std::vector<int> tasks_suspended_in(int mode)
{
    return facts::tasks_suspended_in(mirror(), mode);
}

inline std::vector<int> tasks_woken_by(int old_mode, int new_mode)
{
    return facts::tasks_woken_by(mirror(), old_mode, new_mode);
}

inline std::vector<int> tasks_silenced_by(int old_mode, int new_mode)
{
    return facts::tasks_silenced_by(mirror(), old_mode, new_mode);
}

inline int highest_priority_task()
{
    return facts::highest_priority_task(mirror());
}

inline int lowest_task_priority()
{
    return facts::lowest_task_priority(mirror());
}

inline std::vector<int> in_priority_order(std::vector<int> ids)
{
    return facts::in_priority_order(mirror(), std::move(ids));
}

inline std::vector<int> tasks_in_every_mode()
{
    return facts::tasks_in_every_mode(mirror());
}

// Seconds for the start mode's lines to fill one stdio chunk.
inline double seconds_per_chunk()
{
    return facts::seconds_per_chunk(mirror());
}

// Per task, how many posts a change from old_mode to new_mode makes: 1 for
// each task it wakes, 0 for the others.
inline std::array<int, TASK_COUNT> posts_of_change(int old_mode, int new_mode)
{
    std::array<int, TASK_COUNT> posts{};
    for (int id : tasks_woken_by(old_mode, new_mode)) {
        posts[static_cast<size_t>(id)] = 1;
    }
    return posts;
}

} // namespace rtmodes_facts
