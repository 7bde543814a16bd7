// SPDX-License-Identifier: MIT
// The output up to the very end: whatever a task is doing when "q" comes,
// every line that reaches the reader is whole and written once, every line
// handed to stdio before it comes out, and the program still ends with
// status 0. A line still waiting for stdout's lock when the console takes it
// is never printed, which no check here counts against the program.

#include "checks.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using rtmodes_test::named_case;
using rtmodes_test::row_name;

// The words that run the program under `stdbuf -oL`, which makes stdout
// line-buffered before main runs. Result: false, with the reason in *why,
// when stdbuf is not there or cannot reach the program: it preloads a
// library built like itself, which a program of another architecture (i386
// on amd64, or one run under an emulator) cannot load.
bool line_buffered_prefix(std::vector<std::string> *prefix, std::string *why)
{
    const std::string stdbuf = rtmodes_test::find_on_path("stdbuf");
    if (stdbuf.empty()) {
        *why = "stdbuf (Debian package coreutils) is not on PATH";
        return false;
    }
    if (rtmodes_test::under_emulator() ||
        rtmodes_test::elf_kind(stdbuf) != rtmodes_test::elf_kind(program_path())) {
        *why = "stdbuf preloads a library built for another architecture than the program's, "
               "which the program cannot load";
        return false;
    }
    *prefix = {stdbuf, "-oL"};
    return true;
}

// Under an emulator /proc shows the emulator's calls, not the program's, so
// the tests cannot see a task blocked in its write.
constexpr const char *CALLS_NOT_SHOWN =
    "under the emulator /proc shows the host's calls, so a task blocked in write cannot be seen";

// The exit status 0, nothing on stderr, and `output` whole and written once
// over the run's lifetime.
testing::AssertionResult ended_cleanly(program_run *run, const whole_output &output)
{
    testing::AssertionResult judged = whole_and_once(output, lifetime_of(run));
    if (!exited_with(run, 0)) {
        judged = testing::AssertionFailure() << "\n  " << report(run) << judged.message();
    }
    const std::lock_guard<std::mutex> guard(run->lock);
    if (!run->errors.empty()) {
        judged = testing::AssertionFailure()
                 << "\n  stderr: \"" << run->errors << "\"" << judged.message();
    }
    return judged;
}

// ---- Quick quits -----------------------------------------------------------

struct QuickQuit : named_case {
    bool line_buffered;
    output_sink to; // a file, truncated for each run as `> o` does, or a pipe
    int runs;       // enough for a fault to show: see below
};

class QuickQuitTest : public testing::TestWithParam<QuickQuit> {};

// "q" is read at once, while the tasks print their first lines. Exit's
// flush, had it no lock to wait for, met a task inside printf in some 3 runs
// in a thousand, and line-buffered, where every line is a write of its own,
// in some 30: each row runs enough for such a fault to show many times over.
// The budget keeps a slow machine inside the timeout.
constexpr std::chrono::seconds QUICK_QUIT_BUDGET{20};

// Runs the program once with "q" as its whole stdin, as `printf q | rtmodes
// > o` does. Result: whether it started and ended by itself.
testing::AssertionResult quick_quit(program_run *run, const launch_options &options)
{
    testing::AssertionResult started = launched(run, options);
    if (!started) {
        return started;
    }
    const instant typed = type(run, "q");
    close_input(run);
    if (!wait_for_exit(run, typed, start_limit() + exit_limit())) {
        return testing::AssertionFailure() << "still running " << in_ms(lifetime_of(run))
                                           << " ms after its start with \"q\" as its input";
    }
    wait_for_output_end(run, exit_limit());
    return testing::AssertionSuccess();
}

TEST_P(QuickQuitTest, EveryRunGivesWholeLinesWrittenOnceAndStatusZero)
{
    const QuickQuit &row = GetParam();
    launch_options options;
    options.input = input_source::pipe;
    options.output = row.to;
    std::string why_not;
    if (row.line_buffered && !line_buffered_prefix(&options.prefix, &why_not)) {
        GTEST_SKIP() << why_not;
    }
    const rtmodes_test::scratch_file file("quick-quit-output");
    ASSERT_TRUE(row.to != output_sink::path || !file.path.empty())
        << "cannot make an output file here";
    options.output_path = file.path;
    const auto stop_at = std::chrono::steady_clock::now() + QUICK_QUIT_BUDGET;
    int runs = 0;
    int faulty = 0;
    std::string first_fault;
    while (runs < row.runs && std::chrono::steady_clock::now() < stop_at) {
        program_run run;
        ASSERT_TRUE(quick_quit(&run, options)) << "run " << runs + 1;
        ++runs;
        const whole_output output = output_of(&run);
        const testing::AssertionResult judged = ended_cleanly(&run, output);
        if (!judged && faulty++ == 0) {
            first_fault = "run " + std::to_string(runs) + ":" + judged.message();
        }
    }
    RecordProperty("runs", runs);
    EXPECT_EQ(faulty, 0) << faulty << " of " << runs << " quick quits went wrong; the first, "
                         << first_fault;
}

INSTANTIATE_TEST_SUITE_P(
    QuitOutput, QuickQuitTest,
    testing::Values(QuickQuit{{"ToAFile"}, false, output_sink::path, 3000},
                    QuickQuit{{"ToAPipe"}, false, output_sink::pipe, 3000},
                    QuickQuit{{"LineBufferedToAFile"}, true, output_sink::path, 1000},
                    QuickQuit{{"LineBufferedToAPipe"}, true, output_sink::pipe, 1000}),
    row_name<QuickQuit>);

// ---- A stalled reader ------------------------------------------------------

bool in_call(pid_t pid, pid_t tid, long call)
{
    const rtmodes_test::thread_wait wait = rtmodes_test::wait_of(pid, tid);
    return wait.readable && wait.blocked && wait.call == call;
}

// The task of the start mode that is blocked writing stdout, which holds
// stdout's lock meanwhile; -1 when none is.
int task_blocked_in_write(pid_t pid)
{
    for (const int id : tasks_active_in(START_MODE)) {
        const pid_t tid = rtmodes_test::thread_named(pid, task_thread_name(id));
        if (tid > 0 && in_call(pid, tid, SYS_write)) {
            return id;
        }
    }
    return -1;
}

bool a_task_blocked_in_write(pid_t pid)
{
    return task_blocked_in_write(pid) >= 0;
}

// Whether `call` is one the console waits for input in. Some targets, such
// as arm64, have no plain poll call, only ppoll.
bool waits_for_input(long call)
{
#ifdef SYS_poll
    if (call == SYS_poll) {
        return true;
    }
#endif
    return call == SYS_read || call == SYS_ppoll;
}

// The console has taken the "q" and gone on towards the end: it no longer
// waits for input.
bool console_past_input(pid_t pid)
{
    const rtmodes_test::thread_wait wait = rtmodes_test::wait_of(pid, pid);
    return wait.readable && wait.blocked && !waits_for_input(wait.call);
}

// A single stall decides the race only some of the time, by the order in
// which the writers go on once the output moves; a few in a row decide it.
constexpr int STALLS = 5;

// On a terminal stdio writes each line as it is printed, so when the
// output stops, the task blocked writing its line holds the only line handed
// to stdio and not yet out: the others wait for stdout's lock, and may never
// print, since the console may take the lock first. That line comes out
// once the output moves.
TEST(QuitOutput, QuitWhileTheOutputIsStoppedWaitsForItAndTheLineInHandComesOutWholeAndOnce)
{
    if (rtmodes_test::calls_translated()) {
        GTEST_SKIP() << CALLS_NOT_SHOWN;
    }
    for (int stall = 0; stall < STALLS; ++stall) {
        SCOPED_TRACE("stall " + std::to_string(stall));
        program_run run;
        ASSERT_TRUE(started_in_mode0(&run));
        enable_flow_control(&run);
        type(&run, STOP_OUTPUT);
        int writer = -1;
        ASSERT_TRUE(rtmodes_test::eventually(
            [&] {
                writer = task_blocked_in_write(run.pid);
                return writer >= 0;
            },
            start_limit()))
            << "no task blocked on the stopped output; " << report(&run);
        type(&run, "q\n");
        ASSERT_TRUE(
            rtmodes_test::eventually([&] { return console_past_input(run.pid); }, console_delay()))
            << "the console did not take the \"q\"; " << report(&run);
        // Output that cannot move holds the end up: the program is still there.
        std::this_thread::sleep_for(MANAGER_PERIOD);
        ASSERT_TRUE(still_running(&run));
        const instant started = type(&run, START_OUTPUT);
        ASSERT_TRUE(wait_for_exit(&run, started, exit_limit()))
            << "still running " << exit_limit().count() << " ms after the output went on; "
            << report(&run);
        wait_for_output_end(&run, exit_limit());
        EXPECT_TRUE(ended_cleanly(&run, output_of(&run)));
        EXPECT_TRUE(clean_output(&run));
        EXPECT_FALSE(times_of(snapshot(&run), writer, started).empty())
            << "task " << writer << " was writing its line when \"q\" came, and it never "
            << "came out; " << report(&run);
    }
}

// The reader of a full pipe: it has read nothing of the program's yet,
// as when the pipe still holds what came before it in the same stream. The
// program's first block then blocks in its write.
struct stalled_pipe {
    int ends[2] = {-1, -1};
    size_t filler = 0; // bytes of filler ahead of the program's output
    stalled_pipe() = default;
    stalled_pipe(const stalled_pipe &) = delete;
    stalled_pipe &operator=(const stalled_pipe &) = delete;
    ~stalled_pipe()
    {
        rtmodes_test::close_fd(&ends[0]);
        rtmodes_test::close_fd(&ends[1]);
    }
};

// A pipe as small as the kernel makes one, filled to the brim.
bool fill_pipe(stalled_pipe *pipe, std::string *why)
{
    if (!rtmodes_test::make_pipe(pipe->ends)) {
        *why = "pipe2 failed";
        return false;
    }
    fcntl(pipe->ends[1], F_SETPIPE_SZ, 4096);
    const int flags = fcntl(pipe->ends[1], F_GETFL);
    fcntl(pipe->ends[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk = std::string(63, '.') + "\n";
    for (;;) {
        const ssize_t n = write(pipe->ends[1], chunk.data(), chunk.size());
        if (n <= 0) {
            break;
        }
        pipe->filler += static_cast<size_t>(n);
    }
    fcntl(pipe->ends[1], F_SETFL, flags);
    if (pipe->filler == 0) {
        *why = "cannot fill the pipe";
        return false;
    }
    return true;
}

// Reads the pipe until the program's end closes it, or `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit)
{
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// How long the start mode takes to print `bytes`: each of its tasks prints
// its line, and its line end, once a period.
std::chrono::milliseconds start_mode_time_for(size_t bytes)
{
    const double seconds =
        seconds_per_chunk() * static_cast<double>(bytes) / facts::STDIO_CHUNK_BYTES;
    return std::chrono::milliseconds(static_cast<long long>(1000.0 * seconds));
}

// How long the pipe test keeps its output stalled after the "q".
constexpr std::chrono::milliseconds HOLD_AFTER_QUIT{500};

// stdout to a pipe is buffered in blocks: a task blocks writing a block that
// ends inside a line, and exit's flush would write that block again. What
// stdio holds when "q" comes is that block and the rest of the line it cuts:
// the task writing it holds stdout's lock, so no other line joins them. All
// of it comes out.
TEST(QuitOutput, QuitWhileAPipeIsFullWaitsForItsReaderAndTheBlockInHandComesOutWholeAndOnce)
{
    if (rtmodes_test::calls_translated()) {
        GTEST_SKIP() << CALLS_NOT_SHOWN;
    }
    stalled_pipe pipe;
    std::string why;
    ASSERT_TRUE(fill_pipe(&pipe, &why)) << why;
    struct stat status {};
    fstat(pipe.ends[1], &status);
    program_run run;
    launch_options options;
    options.input = input_source::pipe;
    options.output = output_sink::descriptor;
    options.output_fd = pipe.ends[1];
    ASSERT_TRUE(launched(&run, options));
    rtmodes_test::close_fd(&pipe.ends[1]);
    // The first block that stdio writes fills its buffer first.
    const std::chrono::milliseconds block_time =
        start_mode_time_for(static_cast<size_t>(status.st_blksize));
    ASSERT_TRUE(rtmodes_test::eventually([&] { return a_task_blocked_in_write(run.pid); },
                                         block_time + block_time / 2 + start_limit()))
        << "no task blocked on the full pipe within " << block_time.count() << " ms and more";
    type(&run, "q");
    close_input(&run);
    ASSERT_TRUE(
        rtmodes_test::eventually([&] { return console_past_input(run.pid); }, console_delay()))
        << "the console did not take the \"q\"";
    // Output that cannot move holds the end up, however long: the program is
    // still there well after the "q", which a bounded wait would not be.
    std::this_thread::sleep_for(HOLD_AFTER_QUIT);
    ASSERT_TRUE(still_running(&run)) << "rtmodes ended with its output still stalled";
    const std::string bytes = read_until_closed(pipe.ends[0], exit_limit() + block_time);
    EXPECT_TRUE(wait_for_exit(&run, rtmodes_test::realtime_now(), exit_limit()))
        << "still running once the pipe was read";
    wait_for_output_end(&run, exit_limit());
    ASSERT_GE(bytes.size(), pipe.filler);
    EXPECT_TRUE(ended_cleanly(&run, split_output(bytes.substr(pipe.filler))));
    EXPECT_GE(bytes.size() - pipe.filler, static_cast<size_t>(status.st_blksize))
        << "the block that was being written when \"q\" came did not all come out";
}

// ---- On one CPU ------------------------------------------------------------

// Keeps this thread's CPUs from its construction and gives them back at the
// end, for a test that moves the thread off the program's CPU.
struct own_cpus_kept {
    cpu_set_t cpus{};
    own_cpus_kept()
    {
        sched_getaffinity(0, sizeof cpus, &cpus);
    }
    own_cpus_kept(const own_cpus_kept &) = delete;
    own_cpus_kept &operator=(const own_cpus_kept &) = delete;
    ~own_cpus_kept()
    {
        sched_setaffinity(0, sizeof cpus, &cpus);
    }
};

// How long the output stays stalled: long enough for every task of the
// start mode to fall due and wait to print.
std::chrono::milliseconds stall()
{
    return std::chrono::ceil<std::chrono::milliseconds>(
               longest_period(tasks_active_in(START_MODE))) +
           lateness();
}

// On one CPU the tasks, under SCHED_FIFO, outrank the console: when a
// stalled output moves, the task writing and every task waiting for
// stdout's lock are woken before the console, which waits for that lock
// too, and print the line each was waiting to print before it can run.
// The lines a task owes beyond that one may never come out: a task catching
// up may give up the CPU while the timer of an activation already past
// fires, and the console can take the lock then (seen on emulated CPUs).
// Line-buffered, each line is a write of its own, and the first one blocks
// on the full pipe.
TEST(QuitOutput, OnOneCpuEveryTaskWaitingToPrintAtTheQuitPrintsItsLine)
{
    if (rtmodes_test::calls_translated()) {
        GTEST_SKIP() << CALLS_NOT_SHOWN;
    }
    if (!rtmodes_test::fifo_allowed()) {
        GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
    }
    if (!two_cpus_usable()) {
        GTEST_SKIP() << "needs two usable CPUs: one for the program, another for the test";
    }
    launch_options options;
    std::string why;
    if (!line_buffered_prefix(&options.prefix, &why)) {
        GTEST_SKIP() << why;
    }
    stalled_pipe pipe;
    ASSERT_TRUE(fill_pipe(&pipe, &why)) << why;
    options.input = input_source::pipe;
    options.output = output_sink::descriptor;
    options.output_fd = pipe.ends[1];
    options.one_cpu = true;
    const own_cpus_kept kept;
    program_run run;
    ASSERT_TRUE(launched(&run, options));
    rtmodes_test::close_fd(&pipe.ends[1]);
    keep_off_program_cpu(&run);
    named_threads(run.pid);
    ASSERT_TRUE(
        rtmodes_test::eventually([&] { return a_task_blocked_in_write(run.pid); }, start_limit()))
        << "no task blocked on the full pipe";
    const std::chrono::milliseconds stalled = stall();
    std::this_thread::sleep_for(stalled);
    type(&run, "q");
    close_input(&run);
    ASSERT_TRUE(
        rtmodes_test::eventually([&] { return console_past_input(run.pid); }, console_delay()))
        << "the console did not take the \"q\"";
    const std::string bytes = read_until_closed(pipe.ends[0], exit_limit() + stalled);
    EXPECT_TRUE(wait_for_exit(&run, rtmodes_test::realtime_now(), exit_limit()))
        << "still running once the pipe was read";
    wait_for_output_end(&run, exit_limit());
    ASSERT_GE(bytes.size(), pipe.filler);
    const whole_output output = split_output(bytes.substr(pipe.filler));
    EXPECT_TRUE(ended_cleanly(&run, output));
    std::map<int, size_t> printed;
    for (const std::string &text : output.lines) {
        int id = -1;
        if (parse_task_line(text, &id)) {
            ++printed[id];
        }
    }
    for (const int id : tasks_active_in(START_MODE)) {
        EXPECT_GE(printed[id], 1U) << "task " << id << " was waiting to print when the output "
                                   << "moved, and never printed";
    }
}

} // namespace
