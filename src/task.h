// SPDX-License-Identifier: MIT
// The shared records, the periodic task and the mode manager.
//
// Every function here works only through the task_info it is given and the
// mode_state its `state` points to, never through the program's globals, so
// a caller may hand it a mode_state of its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

inline constexpr int NUM_TASKS = 6; // periodic tasks: rows of the mode table
inline constexpr int NUM_MODES = 2; // modes 0 and 1: columns of the mode table

// The manager's SCHED_FIFO priority from its first mode change on: the lowest
// on Linux, so every task it wakes outranks it from the moment of the post.
inline constexpr int32_t MANAGER_PRIORITY_AFTER_CHANGE = 1;

// The line that a task prints at each activation, as a printf format: the
// task's id, then its period in microseconds.
inline constexpr char TASK_LINE_FORMAT[] = "Task %d: sto eseguendo %d\n";

// The threads' names: a task's is the prefix and its id.
inline constexpr char TASK_THREAD_PREFIX[] = "task";
inline constexpr char MANAGER_THREAD_NAME[] = "manager";

struct mode_state;

// Descriptor of one thread. Thread bodies copy it by value at their start
// and never read the original again.
struct task_info {
    int32_t id;        // task number = row in the task and mode tables
    int32_t period_us; // period, microseconds, 1..1000000
    int32_t priority;  // SCHED_FIFO static priority, 1..99; larger runs first
    mode_state *state; // the shared mode state
};

// State shared by the console, the tasks and the manager.
struct mode_state {
    int32_t active[NUM_TASKS][NUM_MODES]; // 1: task runs in mode; 0: suspended. Read-only.
    int32_t current_mode;                 // mode in force, 0 or 1; guarded by lock
    int32_t requested_mode;               // mode last asked for, 0 or 1; guarded by lock
    pthread_mutex_t lock;                 // the program's only lock
    sem_t task_sem[NUM_TASKS];            // task i suspends on entry i; counts posts
};

// Gives state->lock the priority-inheritance protocol: a thread that holds
// it runs at the priority of the highest thread waiting for it, so no thread
// of lower priority can hold up a waiter through the holder. Precondition:
// state->lock is statically initialised, unlocked, and no other thread can
// reach it yet. Where the platform refuses the protocol, the attribute or the
// initialisation, the lock stays the default mutex, silently.
void init_mode_lock(mode_state *state);

// Gives the calling thread, and no other, SCHED_FIFO at static priority
// `priority` (1..99). A refused request (no real-time right) is silent and
// leaves the thread's scheduling as it was.
void set_priority(int32_t priority);

// Names the calling thread, as shown by top -H and ps -L. `name` is cut to
// the kernel's 15 characters. Failure is silent.
void name_thread(const char *name);

// Whether task info->id is active in the mode in force. Takes and releases
// info->state->lock. Result: the mode-table cell, 1 (active) or 0.
int32_t isInMode(const task_info *info);

// Suspends the calling task on its own semaphore, task_sem[info->id], without
// holding the lock; a post made before the call is counted and lets it pass
// at once. Result: the CLOCK_REALTIME time at which the task resumed.
timespec task_disable(const task_info *info);

// Thread body of a periodic task. `arg` points to the task's task_info; the
// pointee must stay valid until the thread has copied it. Prints its line
// (TASK_LINE_FORMAT) at every activation in which the task is active, on an
// absolute CLOCK_REALTIME grid. Never returns.
void *taskbody(void *arg);

// The requested mode of info->state. Precondition: the caller holds the lock.
int32_t check_event(const task_info *info);

// Posts, once each, the semaphore of every task that is inactive in
// old_mode and active in new_mode. Only info->state is used. Precondition:
// the caller holds the lock; both modes are 0..NUM_MODES-1.
void activate_new_task(const task_info *info, int32_t new_mode, int32_t old_mode);

// Thread body of the mode manager. `arg` points to the manager's task_info:
// period_us is the poll period, priority its SCHED_FIFO priority until its
// first mode change (then 1), id unused. Applies requested_mode at every
// poll. Never returns.
void *taskmanager(void *arg);
