// SPDX-License-Identifier: MIT
#include "task.h"

#include "time_utils.h"

#include <cstdio>
#include <sched.h>

namespace {

// The kernel limits a thread name to 15 characters plus the terminator.
constexpr int THREAD_NAME_SIZE = 16;

// Sleeps until the absolute CLOCK_REALTIME time *when. Sleeping to an
// absolute time, computed from the previous activation rather than from
// "now", is what keeps every activation on the grid: the work of a pass and
// the latency of the wake-up never accumulate into drift. An interrupted
// sleep is not resumed; the next pass simply starts early.
void sleep_until(const timespec *when)
{
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, when, nullptr);
}

void name_task_thread(int32_t id)
{
    char name[THREAD_NAME_SIZE];
    // The prefix and one digit always fit; the length is not needed.
    static_cast<void>(
        snprintf(name, sizeof name, "%s%d", TASK_THREAD_PREFIX, static_cast<int>(id)));
    name_thread(name);
}

// One poll of the manager. The lock is held across the whole poll, so a task's
// mode check sees the mode either before or after a change, never halfway.
void manager_poll(const task_info *self)
{
    mode_state *state = self->state;
    pthread_mutex_lock(&state->lock);
    const int32_t old_mode = state->current_mode;
    const int32_t new_mode = check_event(self);
    if (new_mode != old_mode) {
        state->current_mode = new_mode;
        set_priority(MANAGER_PRIORITY_AFTER_CHANGE);
        activate_new_task(self, new_mode, old_mode);
    }
    pthread_mutex_unlock(&state->lock);
}

} // namespace

void init_mode_lock(mode_state *state)
{
    pthread_mutexattr_t attributes{};
    if (pthread_mutexattr_init(&attributes) != 0) {
        return;
    }
    // glibc refuses an initialisation before it writes the mutex, so the
    // statically initialised default lock is still there to fall back on.
    if (pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0) {
        pthread_mutex_init(&state->lock, &attributes);
    }
    pthread_mutexattr_destroy(&attributes);
}

void set_priority(int32_t priority)
{
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void name_thread(const char *name)
{
    char cut[THREAD_NAME_SIZE];
    // Truncation is the point: the kernel refuses longer names outright.
    static_cast<void>(snprintf(cut, sizeof cut, "%s", name));
    pthread_setname_np(pthread_self(), cut);
}

int32_t isInMode(const task_info *info)
{
    mode_state *state = info->state;
    pthread_mutex_lock(&state->lock);
    const int32_t in_mode = state->active[info->id][state->current_mode];
    pthread_mutex_unlock(&state->lock);
    return in_mode;
}

timespec task_disable(const task_info *info)
{
    // Waiting without the lock is safe: a post that lands between the mode
    // check and this wait stays counted, so the wait passes at once and no
    // wake-up is lost.
    sem_wait(&info->state->task_sem[info->id]);
    timespec resumed{};
    clock_gettime(CLOCK_REALTIME, &resumed);
    return resumed;
}

void *taskbody(void *arg)
{
    const task_info self = *static_cast<const task_info *>(arg);
    name_task_thread(self.id);
    set_priority(self.priority);

    timespec activation{};
    clock_gettime(CLOCK_REALTIME, &activation);
    for (;;) {
        if (isInMode(&self) == 0) {
            // A resumed task starts a new grid at its wake-up and prints
            // before it asks the mode again.
            activation = task_disable(&self);
        }
        printf(TASK_LINE_FORMAT, static_cast<int>(self.id), static_cast<int>(self.period_us));
        timespec_add_us(&activation, self.period_us);
        sleep_until(&activation);
    }
}

int32_t check_event(const task_info *info)
{
    return info->state->requested_mode;
}

void activate_new_task(const task_info *info, int32_t new_mode, int32_t old_mode)
{
    mode_state *state = info->state;
    for (int i = 0; i < NUM_TASKS; ++i) {
        if (state->active[i][old_mode] == 0 && state->active[i][new_mode] == 1) {
            sem_post(&state->task_sem[i]);
        }
    }
}

void *taskmanager(void *arg)
{
    const task_info self = *static_cast<const task_info *>(arg);
    name_thread(MANAGER_THREAD_NAME);
    set_priority(self.priority);

    timespec poll_time{};
    clock_gettime(CLOCK_REALTIME, &poll_time);
    for (;;) {
        manager_poll(&self);
        timespec_add_us(&poll_time, self.period_us);
        sleep_until(&poll_time);
    }
}
