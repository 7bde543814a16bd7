// SPDX-License-Identifier: MIT
// rtmodes: periodic SCHED_FIFO tasks in two modes, switched from the
// keyboard. This file holds the whole configuration, start-up and the console.

#include "configuration.h"
#include "task.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

// The tables and the manager's descriptor are laid out as columns, by hand.
// clang-format off

// The mode table and the mode in force. The program starts in mode 0 with no
// change pending.
// bench/sched-trace finds the lock by this symbol: keep its name and external linkage.
mode_state modes = {
    .active = {
        // mode 0  mode 1      1: runs in that mode, 0: suspended
        {  1,      1 },     // task 0
        {  1,      0 },     // task 1
        {  0,      1 },     // task 2
        {  1,      0 },     // task 3
        {  0,      1 },     // task 4
        {  1,      1 },     // task 5
    },
    .current_mode = 0,
    .requested_mode = 0,
    .lock = PTHREAD_MUTEX_INITIALIZER, // main gives it priority inheritance
    .task_sem = {},
};

// The task set. The shorter the period, the higher the priority.
task_info tasks[NUM_TASKS] = {
    // id  period_us (µs)  priority (SCHED_FIFO, 1..99)  state
    {  0,  100000,         20,                           &modes },
    {  1,  200000,         19,                           &modes },
    {  2,  300000,         18,                           &modes },
    {  3,  400000,         17,                           &modes },
    {  4,  500000,         16,                           &modes },
    {  5,  600000,         15,                           &modes },
};

// The mode manager's descriptor. It polls once a period, so a request is
// applied within one poll period; its priority, above every task's, keeps
// its polls from waiting behind their work until its first change. Its id
// is not read. Start-up here uses it; the build's fact writer reads it too,
// so it keeps external linkage.
task_info manager_info = {
    // id       period_us (µs)  priority (SCHED_FIFO, 1..99)  state
    NUM_TASKS,  50000,          21,                           &modes,
};

// clang-format on

namespace {

constexpr int COMMAND_MODE_0 = 'a';
constexpr int COMMAND_MODE_1 = 'b';
constexpr int COMMAND_QUIT = 'q';

// Waits, without using the CPU, until stdin has a byte or an end of file to
// give, or has hung up or failed. Result: false when the wait itself fails.
bool wait_for_input()
{
    pollfd input = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    for (;;) {
        if (poll(&input, 1, -1) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Reads one byte of stdin, waiting until there is one. Three ends of a read
// are not the end of input, so the console waits for input and reads on:
// - a read that would block: whoever shares stdin's open file description
//   may have left it non-blocking (O_NONBLOCK), on a terminal or a pipe;
// - a read interrupted by a signal: the program installs no handler, but an
//   emulator that runs it (qemu-user) catches every signal itself, even one
//   the program ignores, such as SIGHUP from a terminal that hangs up;
// - an end-of-file keystroke on a terminal, and a terminal set to
//   non-canonical input with MIN 0, which answers every read at once, with
//   nothing when nothing is typed.
// stdio's error and EOF flags are sticky, so they are cleared first. A
// terminal that has hung up no longer answers as a terminal, so it ends
// input instead of spinning.
// Result: the byte, or EOF once input has ended for good (a pipe or file at
// its end, any other read error, a terminal that hung up).
int read_console_byte()
{
    for (;;) {
        const int c = getchar();
        const int error = errno;
        if (c != EOF) {
            return c;
        }
        const bool failed = ferror(stdin) != 0;
        const bool read_again =
            failed && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR);
        if (!read_again && (failed || isatty(STDIN_FILENO) == 0)) {
            return EOF;
        }
        clearerr(stdin);
        if (!wait_for_input()) {
            return EOF;
        }
    }
}

// Parks the main thread without using the CPU once input has ended; the
// tasks run on until a signal ends the process by its default action.
[[noreturn]] void wait_for_signal()
{
    for (;;) {
        pause();
    }
}

// Stores the mode the user asked for. The manager applies it at its next
// poll; the console never touches the mode in force.
void request_mode(mode_state *state, int32_t mode)
{
    pthread_mutex_lock(&state->lock);
    state->requested_mode = mode;
    pthread_mutex_unlock(&state->lock);
}

// Serves the keyboard until "q". Every byte other than the commands is
// ignored, and nothing is ever written back.
void console_loop(mode_state *state)
{
    for (;;) {
        const int c = read_console_byte();
        if (c == COMMAND_QUIT) {
            return;
        }
        if (c == EOF) {
            wait_for_signal();
        }
        if (c == COMMAND_MODE_0) {
            request_mode(state, 0);
        } else if (c == COMMAND_MODE_1) {
            request_mode(state, 1);
        }
    }
}

// Each semaphore is set up before the thread that waits on it exists, and
// all of them before the manager, which may post any of them, starts.
void start_threads(pthread_t task_threads[NUM_TASKS], pthread_t *manager_thread)
{
    for (int i = 0; i < NUM_TASKS; ++i) {
        sem_init(&modes.task_sem[i], 0, 0);
        pthread_create(&task_threads[i], nullptr, taskbody, &tasks[i]);
    }
    pthread_create(manager_thread, nullptr, taskmanager, &manager_info);
}

// Ends the run after "q": lets the line that a task is writing finish,
// keeps any other from starting, and writes out what stdout still holds.
// exit flushes stdout without its lock, which would cut or double a line in
// progress; holding the lock keeps every task out, and both flushes, this
// one and exit's, run in this thread. A stalled output is waited for.
// Result: the exit status: 1 when a line could not be written, during the
// run or at this flush (stdout's error indicator is sticky), else 0. Nothing
// is reported; a SIGPIPE ends the process by its default action.
int end_of_run()
{
    flockfile(stdout);
    const bool flushed = fflush(stdout) == 0;
    return flushed && ferror(stdout) == 0 ? 0 : 1;
}

} // namespace

int main()
{
    pthread_t task_threads[NUM_TASKS] = {};
    pthread_t manager_thread{};
    // Before any thread exists: the lock must not change under a user.
    init_mode_lock(&modes);
    start_threads(task_threads, &manager_thread);
    console_loop(&modes);
    // Returning ends every thread wherever it stands; nothing needs releasing.
    return end_of_run();
}
