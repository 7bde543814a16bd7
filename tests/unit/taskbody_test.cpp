// SPDX-License-Identifier: MIT
// The real taskbody in a forked child, on a mode_state of the test's own in
// memory shared with the child, its lines on a pipe. The test plays the
// manager: it sets the mode in force and posts the task's semaphore. It
// learns where the task stands from what the kernel says the task's thread
// is blocked in (the lock, the semaphore, or its sleep), and its grid from
// the times it asks to sleep until, read from its memory, so no check rests
// on how long anything takes, save one that is "never early".

#include "case_table.h"
#include "program_facts.h"
#include "task.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtmodes_test::named_case;
using rtmodes_test::realtime_now;
using rtmodes_test::row_name;
using rtmodes_test::scaled;

// The lowest SCHED_FIFO priority, so the child's task never crowds out
// anything else on the machine.
constexpr int32_t TASK_PRIORITY = 1;
// Above the task, so that the test sees each of its sleeps.
constexpr int SAMPLER_PRIORITY = TASK_PRIORITY + 1;
// Not the program's: the line must come from the descriptor the task got.
constexpr int32_t TASK_ID = 4;
constexpr int32_t SHORT_PERIOD_US = 10000;

struct shared_block {
    mode_state state;
    task_info info;
};

class ForkedTask : public testing::Test {
  protected:
    void SetUp() override
    {
        const int flags = MAP_SHARED | MAP_ANONYMOUS;
        // An anonymous mapping takes no file: its descriptor is -1.
        // cppcheck-suppress invalidFunctionArg
        void *memory = mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, flags, -1, 0);
        if (memory == MAP_FAILED) {
            FAIL() << "mmap of the shared mode state failed";
        }
        block = static_cast<shared_block *>(memory);
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(&block->state.lock, &attributes);
        pthread_mutexattr_destroy(&attributes);
        for (sem_t &sem : block->state.task_sem) {
            ASSERT_EQ(sem_init(&sem, 1, 0), 0);
        }
    }

    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (output >= 0) {
            close(output);
        }
        if (block != nullptr) {
            for (sem_t &sem : block->state.task_sem) {
                sem_destroy(&sem);
            }
            pthread_mutex_destroy(&block->state.lock);
            munmap(block, sizeof(shared_block));
        }
    }

    // Row TASK_ID of the table: whether the task runs in mode 0 and mode 1.
    // Every other row runs in both, so a task that read the wrong row shows.
    void set_row(int32_t in_mode0, int32_t in_mode1)
    {
        for (auto &row : block->state.active) {
            row[0] = 1;
            row[1] = 1;
        }
        block->state.active[TASK_ID][0] = in_mode0;
        block->state.active[TASK_ID][1] = in_mode1;
    }

    // Starts taskbody on the shared descriptor in a child whose stdout is a
    // line-buffered pipe, and finds the task's thread by its name. With
    // `lock_first`, the test holds the lock before the task's thread exists.
    void start(int32_t period_us, int32_t mode, bool lock_first = false)
    {
        block->info = task_info{TASK_ID, period_us, TASK_PRIORITY, &block->state};
        block->state.current_mode = mode;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        // The child inherits stdio's buffers: empty them first.
        static_cast<void>(fflush(stdout));
        static_cast<void>(fflush(stderr));
        const pid_t parent = getpid();
        // The lock is taken after the fork, never across it: a child that
        // inherits a held lock inherits its holder's bookkeeping too, which
        // the thread sanitizer then takes for a second lock by the task.
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            run_child(parent, fds, go);
        }
        close(fds[1]);
        close(go[0]);
        output = fds[0];
        fcntl(output, F_SETFL, O_NONBLOCK);
        if (lock_first) {
            lock();
        }
        const char start_byte = 1;
        static_cast<void>(write(go[1], &start_byte, 1));
        close(go[1]);
        const std::string name = rtmodes_facts::task_thread_name(TASK_ID);
        ASSERT_TRUE(rtmodes_test::eventually(
            [&] { return (task_thread = rtmodes_test::thread_named(child, name)) > 0; },
            scaled(2000ms)))
            << "no thread named " << name << " in the child";
        if (!rtmodes_test::wait_of(child, task_thread).readable) {
            GTEST_SKIP() << "/proc/PID/task/TID/syscall cannot be read here";
        }
    }

    [[noreturn]] void run_child(pid_t parent, const int fds[2], const int go[2])
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        close(fds[0]);
        close(go[1]);
        char start_byte = 0;
        if (read(go[0], &start_byte, 1) != 1) {
            _exit(1);
        }
        close(go[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        // Each line reaches the test as it is printed.
        static_cast<void>(setvbuf(stdout, nullptr, _IOLBF, BUFSIZ));
        pthread_t thread{};
        pthread_create(&thread, nullptr, taskbody, &block->info);
        for (;;) {
            pause();
        }
    }

    // Every complete line the task has printed so far.
    const std::vector<std::string> &lines()
    {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(output, buffer, sizeof buffer)) > 0) {
            rtmodes_test::split_lines(&splitter, std::string_view(buffer, static_cast<size_t>(n)),
                                      &received);
        }
        return received;
    }

    // Waits until the task has printed `count` lines in all.
    bool printed(size_t count)
    {
        return rtmodes_test::eventually([&] { return lines().size() >= count; }, scaled(2000ms));
    }

    [[nodiscard]] rtmodes_test::thread_wait task_wait() const
    {
        return rtmodes_test::wait_of(child, task_thread);
    }

    [[nodiscard]] bool waits_on_semaphore() const
    {
        return rtmodes_test::blocked_on(task_wait(), &block->state.task_sem[TASK_ID],
                                        sizeof(sem_t));
    }

    [[nodiscard]] bool waits_on_lock() const
    {
        return rtmodes_test::blocked_on(task_wait(), &block->state.lock, sizeof(pthread_mutex_t));
    }

    // Waits until the task is suspended on its semaphore.
    bool suspends()
    {
        return rtmodes_test::eventually([&] { return waits_on_semaphore(); }, scaled(2000ms));
    }

    // Waits until the task sleeps between two activations.
    bool falls_asleep()
    {
        return rtmodes_test::eventually([&] { return rtmodes_test::in_clock_sleep(task_wait()); },
                                        scaled(2000ms));
    }

    // Waits until the task, at the start of an activation, is held by the
    // lock that the test holds: every line of its earlier activations is in
    // the pipe then, and its mode check has not yet been made.
    bool held_at_mode_check()
    {
        return rtmodes_test::eventually([&] { return waits_on_lock(); }, scaled(2000ms));
    }

    void lock()
    {
        pthread_mutex_lock(&block->state.lock);
    }

    void unlock()
    {
        pthread_mutex_unlock(&block->state.lock);
    }

    bool lock_is_free()
    {
        return rtmodes_test::lock_is_free(&block->state.lock);
    }

    void post(int times)
    {
        for (int i = 0; i < times; ++i) {
            sem_post(&block->state.task_sem[TASK_ID]);
        }
    }

    int semaphore_value()
    {
        int value = -1;
        sem_getvalue(&block->state.task_sem[TASK_ID], &value);
        return value;
    }

    [[nodiscard]] std::string line_of_task() const
    {
        return rtmodes_facts::task_line(TASK_ID, block->info.period_us);
    }

    // Why the sleeps' requests cannot be read under an emulator.
    static constexpr const char *EMULATED_REQUEST_REASON =
        "under an emulator (qemu-user) the sleep the kernel shows is the host's call, whose "
        "request is the emulator's own copy, and the emulator cannot read another process's "
        "memory (process_vm_readv) for its target";

    // One sleep of the task, as the kernel shows it: the clock, the flags
    // and the time asked for, read from the task's own memory.
    struct sleep_request {
        unsigned long long clock = 0;
        unsigned long long flags = 0;
        std::chrono::nanoseconds until{0};
    };

    // The sleep the task is in now, if it is in one and its request can be
    // read.
    [[nodiscard]] bool current_sleep(sleep_request *sleep) const
    {
        const rtmodes_test::thread_wait wait = task_wait();
        if (!rtmodes_test::in_clock_sleep(wait)) {
            return false;
        }
        if (!read_request(wait, &sleep->until)) {
            return false;
        }
        sleep->clock = wait.arguments[0];
        sleep->flags = wait.arguments[1];
        return true;
    }

    // Reads the time that the sleep `wait` asks for from the child's memory,
    // at the address in the call's third argument, in the layout of the call
    // that the kernel shows. Result: whether it could be read.
    [[nodiscard]] bool read_request(const rtmodes_test::thread_wait &wait,
                                    std::chrono::nanoseconds *until) const
    {
        if (rtmodes_test::is_time64_sleep(wait)) {
            return read_request_fields<int64_t>(wait.arguments[2], until);
        }
        return read_request_fields<long>(wait.arguments[2], until);
    }

    // Reads a sleep request of two `Field`s, seconds then nanoseconds, at
    // `address` in the child's memory. Result: whether it could be read.
    template <typename Field>
    [[nodiscard]] bool read_request_fields(unsigned long long address,
                                           std::chrono::nanoseconds *until) const
    {
        std::array<Field, 2> request{};
        iovec local{request.data(), sizeof request};
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), sizeof request};
        if (process_vm_readv(child, &local, 1, &remote, 1, 0) !=
            static_cast<ssize_t>(sizeof request)) {
            return false;
        }
        *until = std::chrono::seconds(request[0]) + std::chrono::nanoseconds(request[1]);
        return true;
    }

    // The next `count` different sleeps of the task, in order, each as soon
    // as it is seen. The sampling thread takes SCHED_FIFO where it may: a
    // sampler that other load keeps off the CPU for a whole period would
    // miss a sleep.
    std::vector<sleep_request> next_sleeps(size_t count)
    {
        std::vector<sleep_request> sleeps;
        const auto deadline = std::chrono::steady_clock::now() + scaled(2000ms) +
                              count * std::chrono::microseconds(block->info.period_us);
        std::thread sampler([&] {
            rtmodes_test::take_fifo(SAMPLER_PRIORITY);
            while (sleeps.size() < count && std::chrono::steady_clock::now() < deadline) {
                sleep_request sleep;
                if (current_sleep(&sleep) &&
                    (sleeps.empty() || sleep.until != sleeps.back().until)) {
                    sleeps.push_back(sleep);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        sampler.join();
        return sleeps;
    }

    // The sleeps are until absolute CLOCK_REALTIME times, the first one
    // period after a base in [earliest, latest], each next one exactly one
    // period after the one before: no drift, whatever the pass cost.
    void expect_grid(const std::vector<sleep_request> &sleeps, std::chrono::nanoseconds earliest,
                     std::chrono::nanoseconds latest) const
    {
        const std::chrono::microseconds period{block->info.period_us};
        ASSERT_FALSE(sleeps.empty()) << "the task was never seen sleeping";
        for (size_t k = 0; k < sleeps.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "sleep " << k);
            EXPECT_EQ(sleeps[k].clock, static_cast<unsigned long long>(CLOCK_REALTIME));
            EXPECT_EQ(sleeps[k].flags, static_cast<unsigned long long>(TIMER_ABSTIME))
                << "a sleep for a span, not until a time, drifts";
            if (k > 0) {
                EXPECT_EQ((sleeps[k].until - sleeps[k - 1].until).count(),
                          std::chrono::nanoseconds(period).count())
                    << "the next activation is not one period after the last";
            }
        }
        const std::chrono::nanoseconds base = sleeps.front().until - period;
        EXPECT_GE(base, earliest) << "the grid's base lies before the task could have read it";
        EXPECT_LE(base, latest) << "the grid's base lies after the task's activation";
    }

    shared_block *block = nullptr;
    pid_t child = -1;
    pid_t task_thread = -1;
    int output = -1;
    std::vector<std::string> received;
    rtmodes_test::line_splitter splitter;
};

TEST_F(ForkedTask, ChecksTheModeAtOnceThenPrintsItsOwnLineFromItsCopyOfTheDescriptor)
{
    constexpr int32_t PERIOD_US = 30000;
    set_row(1, 0);
    start(PERIOD_US, 0, true);
    // Its first blocking step is the mode check: nothing sleeps before it.
    rtmodes_test::thread_wait first{};
    ASSERT_TRUE(rtmodes_test::eventually(
        [&] {
            first = task_wait();
            return waits_on_lock() || rtmodes_test::in_clock_sleep(first);
        },
        scaled(2000ms)));
    EXPECT_FALSE(rtmodes_test::in_clock_sleep(first)) << "the task slept before its first check";
    // The task has copied its descriptor by now; the original may change.
    block->info = task_info{0, 999, TASK_PRIORITY, &block->state};
    unlock();
    ASSERT_TRUE(printed(3));
    for (const std::string &line : lines()) {
        EXPECT_EQ(line, rtmodes_facts::task_line(TASK_ID, PERIOD_US));
    }
}

TEST_F(ForkedTask, InactiveAtItsFirstActivationSuspendsOnItsOwnSemaphoreWithoutALine)
{
    set_row(0, 1);
    start(SHORT_PERIOD_US, 0);
    ASSERT_TRUE(suspends());
    EXPECT_TRUE(lines().empty());
    // A suspended task holds no lock.
    EXPECT_TRUE(lock_is_free());
}

TEST_F(ForkedTask, SleepsWithoutTheLock)
{
    constexpr int32_t PERIOD_US = 200000;
    set_row(1, 1);
    start(PERIOD_US, 0);
    ASSERT_TRUE(printed(1));
    ASSERT_TRUE(falls_asleep());
    EXPECT_TRUE(lock_is_free()) << "the task sleeps holding the lock";
}

struct CountedPosts : named_case {
    int posts;         // made while the task runs, not waiting
    size_t more_lines; // lines after the change that suspends it
};

class ForkedTaskPosts : public ForkedTask, public testing::WithParamInterface<CountedPosts> {};

TEST_P(ForkedTaskPosts, EachPostMadeWhileRunningLetsOneLaterWaitThroughWithALine)
{
    const CountedPosts &row = GetParam();
    set_row(1, 0);
    start(SHORT_PERIOD_US, 0);
    ASSERT_TRUE(printed(1));
    post(row.posts);
    lock();
    ASSERT_TRUE(held_at_mode_check());
    const size_t before = lines().size();
    block->state.current_mode = 1;
    unlock();
    ASSERT_TRUE(suspends()) << "the task never suspended; lines: " << lines().size() - before;
    EXPECT_EQ(lines().size() - before, row.more_lines);
    EXPECT_EQ(semaphore_value(), 0) << "every post is used up";
    for (const std::string &line : lines()) {
        EXPECT_EQ(line, line_of_task());
    }
}

INSTANTIATE_TEST_SUITE_P(TaskBody, ForkedTaskPosts,
                         testing::Values(CountedPosts{{"NoPostNoLineFromTheNextActivation"}, 0, 0},
                                         CountedPosts{{"OnePostOneLine"}, 1, 1},
                                         CountedPosts{{"TwoPostsTwoLines"}, 2, 2}),
                         row_name<CountedPosts>);

TEST_F(ForkedTask, WokenTaskPrintsBeforeItAsksTheModeAgain)
{
    set_row(0, 1);
    start(SHORT_PERIOD_US, 0);
    ASSERT_TRUE(suspends());
    // The mode changed away and back before the woken task ran: it is
    // inactive again, yet its wake-up still gives one line.
    post(1);
    ASSERT_TRUE(printed(1)) << "the woken task asked the mode before printing";
    // Seen suspended only once it has taken the post: until then it still
    // stands at its first wait, and no line it prints later is counted.
    ASSERT_TRUE(rtmodes_test::eventually([&] { return semaphore_value() == 0; }, scaled(2000ms)))
        << "the post was never taken";
    ASSERT_TRUE(suspends());
    EXPECT_EQ(lines().size(), 1U) << "a woken task that is not in the mode prints once";
    EXPECT_EQ(lines().front(), line_of_task());
}

TEST_F(ForkedTask, SleepsUntilAbsoluteTimesOnePeriodApartFromItsStart)
{
    if (rtmodes_test::calls_translated()) {
        GTEST_SKIP() << EMULATED_REQUEST_REASON;
    }
    // Long enough that a loaded machine still sees every sleep.
    constexpr int32_t PERIOD_US = 100000;
    constexpr size_t SLEEPS = 5;
    set_row(1, 1);
    const std::chrono::nanoseconds before = realtime_now();
    // Held at its first mode check, the task has read its base already.
    start(PERIOD_US, 0, true);
    ASSERT_TRUE(held_at_mode_check());
    const std::chrono::nanoseconds held = realtime_now();
    unlock();
    const std::vector<sleep_request> sleeps = next_sleeps(SLEEPS);
    ASSERT_EQ(sleeps.size(), SLEEPS);
    expect_grid(sleeps, before, held);
}

TEST_F(ForkedTask, WokenTaskPrintsAtOnceAndStartsItsGridAtTheWakeUp)
{
    if (rtmodes_test::calls_translated()) {
        GTEST_SKIP() << EMULATED_REQUEST_REASON;
    }
    constexpr int32_t PERIOD_US = 100000;
    const std::chrono::microseconds period{PERIOD_US};
    set_row(0, 1);
    start(PERIOD_US, 0);
    ASSERT_TRUE(suspends());
    // The grid of its start now lies periods in the past.
    std::this_thread::sleep_for(3 * period);
    lock();
    block->state.current_mode = 1;
    const std::chrono::nanoseconds posted = realtime_now();
    post(1);
    // It prints at once: its line is out before its first sleep.
    ASSERT_TRUE(falls_asleep());
    const std::chrono::nanoseconds asleep = realtime_now();
    EXPECT_EQ(lines().size(), 1U) << "the woken task slept before its line";
    std::vector<sleep_request> sleeps = next_sleeps(1);
    ASSERT_TRUE(held_at_mode_check());
    const std::chrono::nanoseconds next_check = realtime_now();
    EXPECT_EQ(lines().size(), 1U);
    // Never early: the next activation is a whole period after the wake-up.
    EXPECT_GE(next_check - posted, period)
        << "the next activation came before a period had passed since the wake-up";
    unlock();
    for (const sleep_request &later : next_sleeps(2)) {
        sleeps.push_back(later);
    }
    // The new grid's base is the wake-up, between the post and its sleep.
    expect_grid(sleeps, posted, asleep);
    ASSERT_TRUE(printed(3)) << "an active task runs on at its period";
}

} // namespace
