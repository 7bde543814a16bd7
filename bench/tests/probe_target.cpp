// SPDX-License-Identifier: MIT
// A small program for the probe's test: a thread named "sleeper" makes
// absolute sleeps on two clocks, relative sleeps and a semaphore wait; then
// the process ends the way argv[1] says.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

constexpr int ABSOLUTE_SLEEPS_PER_CLOCK = 5;
constexpr int RELATIVE_SLEEPS = 3;
constexpr long STEP_NS = 10000000; // 10 ms
constexpr int OWN_HANDLER_STATUS = 7;
constexpr int IGNORED_SIGNAL_STATUS = 3;

void advance(timespec *t, long ns)
{
    t->tv_nsec += ns;
    while (t->tv_nsec >= 1000000000) {
        t->tv_nsec -= 1000000000;
        ++t->tv_sec;
    }
}

void absolute_sleeps(clockid_t clock)
{
    timespec when{};
    clock_gettime(clock, &when);
    for (int i = 0; i < ABSOLUTE_SLEEPS_PER_CLOCK; ++i) {
        advance(&when, STEP_NS);
        clock_nanosleep(clock, TIMER_ABSTIME, &when, nullptr);
    }
}

void *sleeper(void * /*unused*/)
{
    pthread_setname_np(pthread_self(), "sleeper");
    absolute_sleeps(CLOCK_REALTIME);
    absolute_sleeps(CLOCK_MONOTONIC);
    const timespec pause_for = {0, STEP_NS};
    for (int i = 0; i < RELATIVE_SLEEPS; ++i) {
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause_for, nullptr);
    }
    sem_t ready;
    sem_init(&ready, 0, 1);
    sem_wait(&ready);
    return nullptr;
}

void exit_seven(int /*signal_number*/)
{
    _exit(OWN_HANDLER_STATUS);
}

} // namespace

// argv[1]: "exit" returns 0; "signal" raises SIGTERM; "own-handler" installs
// a SIGTERM handler of its own, then raises it; "ignored" raises SIGTERM
// (ignored by the parent) and then returns 3.
int main(int argc, char **argv)
{
    if (argc != 2) {
        return 2;
    }
    pthread_t thread{};
    pthread_create(&thread, nullptr, sleeper, nullptr);
    pthread_join(thread, nullptr);
    if (strcmp(argv[1], "own-handler") == 0) {
        static_cast<void>(signal(SIGTERM, exit_seven));
    }
    if (strcmp(argv[1], "exit") != 0) {
        static_cast<void>(raise(SIGTERM));
    }
    return strcmp(argv[1], "ignored") == 0 ? IGNORED_SIGNAL_STATUS : 0;
}
