// SPDX-License-Identifier: MIT
// The program's facts as the C++ tests expect them: the task set, the mode
// table, the manager's descriptor, the thread names and the line format.
// This is the tests' one copy; the program's own is the configuration block
// of src/main.cpp, and an end-to-end test checks that the two agree.
#pragma once

#include <algorithm>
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

// The text of the line that a task with this id and period prints, without
// the line end.
inline std::string task_line(int id, int period_us)
{
    return "Task " + std::to_string(id) + ": sto eseguendo " + std::to_string(period_us);
}

// The thread name of task `id`.
inline std::string task_thread_name(int id)
{
    return "task" + std::to_string(id);
}

// The tasks, in increasing order, whose row of the mode table satisfies
// `holds` (called with the task's id).
template <typename Predicate> std::vector<int> tasks_where(Predicate holds)
{
    std::vector<int> ids;
    for (int id = 0; id < TASK_COUNT; ++id) {
        if (holds(id)) {
            ids.push_back(id);
        }
    }
    return ids;
}

// The tasks whose cells in old_mode and new_mode are `in_old` and `in_new`.
inline std::vector<int> tasks_going(int old_mode, int in_old, int new_mode, int in_new)
{
    return tasks_where([=](int id) {
        return MODE_TABLE[id][old_mode] == in_old && MODE_TABLE[id][new_mode] == in_new;
    });
}

// The tasks that run in `mode`.
inline std::vector<int> tasks_active_in(int mode)
{
    return tasks_going(mode, 1, mode, 1);
}

// The tasks that do not run in `mode`.
inline std::vector<int> tasks_suspended_in(int mode)
{
    return tasks_going(mode, 0, mode, 0);
}

// The tasks that a change from old_mode to new_mode wakes: suspended in
// the old mode, active in the new one.
inline std::vector<int> tasks_woken_by(int old_mode, int new_mode)
{
    return tasks_going(old_mode, 0, new_mode, 1);
}

// The tasks that a change from old_mode to new_mode takes out of activity.
inline std::vector<int> tasks_silenced_by(int old_mode, int new_mode)
{
    return tasks_going(old_mode, 1, new_mode, 0);
}

// The task with the highest priority: the first to run of those ready.
inline constexpr int highest_priority_task()
{
    int highest = TASKS[0].id;
    for (const task_fact &task : TASKS) {
        highest = task.priority > TASKS[static_cast<size_t>(highest)].priority ? task.id : highest;
    }
    return highest;
}

// The lowest priority that any task has.
inline constexpr int lowest_task_priority()
{
    int lowest = TASKS[0].priority;
    for (const task_fact &task : TASKS) {
        lowest = task.priority < lowest ? task.priority : lowest;
    }
    return lowest;
}

// The tasks in `ids`, highest priority first: the order in which they run
// when they are ready together on one CPU.
inline std::vector<int> in_priority_order(std::vector<int> ids)
{
    std::stable_sort(ids.begin(), ids.end(), [](int a, int b) {
        return TASKS[static_cast<size_t>(a)].priority > TASKS[static_cast<size_t>(b)].priority;
    });
    return ids;
}

// The tasks that run in every mode.
inline std::vector<int> tasks_in_every_mode()
{
    return tasks_where([](int id) {
        for (int mode = 0; mode < MODE_COUNT; ++mode) {
            if (MODE_TABLE[id][mode] != 1) {
                return false;
            }
        }
        return true;
    });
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
