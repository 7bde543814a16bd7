// SPDX-License-Identifier: MIT
// Helpers shared by the test suites: tolerance scaling, rights probes, the
// clock, the lock, and what /proc shows of a thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace rtmodes_test {

// Factor from RTMODES_TEST_SLACK (default 1, never below 1) by which every
// timing tolerance and time limit of the suites is multiplied, so that a
// loaded machine can widen them all at once.
double slack();

// A duration scaled by slack().
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// Whether a thread of this process may take SCHED_FIFO. Probed on a
// throw-away thread, so the caller's scheduling never changes.
bool fifo_allowed();

// Why a test is skipped when fifo_allowed() is false.
inline constexpr const char *NO_FIFO_REASON =
    "SCHED_FIFO is not permitted here (needs root, CAP_SYS_NICE or an rtprio limit)";

// The unprivileged user and group that root becomes in drop_realtime_right.
inline constexpr unsigned UNPRIVILEGED_ID = 65534;

// Takes the right to real-time scheduling away from the calling process for
// good: no capability left in the bounding set (so exec cannot hand one on),
// an rtprio limit of 0, and, when run as root, user and group
// UNPRIVILEGED_ID with no supplementary groups. Only async-signal-safe calls,
// so a forked child may call it before exec.
// Result: whether every step that applies to the caller succeeded.
bool drop_realtime_right();

// Reads fd until its end or a read error. Result: every byte read.
std::string read_all(int fd);

// Reads fd up to and including its first line end, or until its end or a
// read error. Result: every byte read.
std::string read_line(int fd);

// Result: every byte of the file at `path`, as it stands; empty when it
// cannot be read.
std::string read_text_file(const std::string &path);

// An empty file made in the working directory, as a user's `> run.log` is,
// named after `prefix`; removed with the record. path is empty when it could
// not be made.
struct scratch_file {
    std::string path;
    explicit scratch_file(const char *prefix);
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;
    ~scratch_file();
};

// Bytes cut into lines at each "\n" as they come, however the reads cut them.
struct line_splitter {
    std::string partial; // bytes after the last line end so far
};

// Appends to *lines each line that `bytes` completes, without its "\n", and
// keeps the bytes after the last line end in splitter->partial.
void split_lines(line_splitter *splitter, std::string_view bytes, std::vector<std::string> *lines);

// How a check run without the real-time right came out.
enum class without_right_result {
    passed,
    failed,      // the check was false, or the child did not exit normally
    cannot_drop, // the right could not be taken away here; the check never ran
};

struct without_right_run {
    without_right_result result = without_right_result::cannot_drop;
    std::string written; // everything the child wrote to stdout and stderr
};

// Runs `check` in a forked child that has first taken the real-time right
// away from itself (drop_realtime_right) and found SCHED_FIFO refused. The
// child's stdout and stderr are collected; the caller's process keeps its
// rights. Result: how the check came out and what the child wrote.
without_right_run run_without_realtime_right(const std::function<bool()> &check);

// Gives the calling thread SCHED_FIFO at `priority` (1..99).
// Result: whether the kernel granted it; a refusal changes nothing.
bool take_fifo(int priority);

// The thread of process `pid` named `name`, or -1 when there is none.
pid_t thread_named(pid_t pid, const std::string &name);

// How many arguments /proc/PID/task/TID/syscall shows for a call.
inline constexpr size_t SYSCALL_ARGUMENTS = 6;

// What thread `tid` of process `pid` is blocked in, from
// /proc/PID/task/TID/syscall (readable for a descendant or as root).
struct thread_wait {
    bool readable = false; // false: the file could not be read
    bool blocked = false;  // in a system call, as opposed to running
    long call = -1;        // the system call number while blocked
    // The call's arguments as the kernel shows them: values, or addresses
    // in the thread's process.
    std::array<unsigned long long, SYSCALL_ARGUMENTS> arguments{};
};
thread_wait wait_of(pid_t pid, pid_t tid);

// How this process's system calls show in /proc/PID/task/TID/syscall,
// learnt once, from threads of its own blocked in each call. Natively they
// show as this program makes them. Under an emulator that makes the host's
// calls in the target's stead (qemu-user) they show as the host's: the
// host's numbers, and the host's addresses for the arguments.
struct shown_calls {
    bool known = false;    // false: the file could not be read, nothing learnt
    long futex = -1;       // the number of a futex wait
    long clock_sleep = -1; // the number of a clock_nanosleep (a relative one)
    // The address shown for a futex word, less the word's own address.
    unsigned long long futex_address_shift = 0;
    // The operation (the futex call's second argument) of a thread blocked
    // in sem_wait on a semaphore private to its process; a mutex shows
    // another.
    unsigned long long semaphore_wait_operation = 0;
};
const shown_calls &calls_as_shown();

// Whether the calls show as the host's, not as this program's: true under
// an emulator such as qemu-user.
bool calls_translated();

// Whether the thread is waiting on a futex whose word lies inside the
// `size` bytes at `object` (a semaphore or mutex in memory that the thread
// shares at the same address, e.g. mapped before a fork).
bool blocked_on(const thread_wait &wait, const void *object, size_t size);

// Whether the thread is blocked in sem_wait on a semaphore private to its
// process, as opposed to running or waiting for a mutex.
bool in_semaphore_wait(const thread_wait &wait);

// Whether the thread is in clock_nanosleep, through either of the calls that
// glibc makes for it.
bool in_clock_sleep(const thread_wait &wait);

// Whether the call is the clock_nanosleep of a 32-bit target's 64-bit time
// (clock_nanosleep_time64, which takes a request of two 64-bit fields), as
// opposed to the native one (two longs: 8 bytes on a 32-bit target). glibc
// makes the 64-bit call on such a target only for a time past 2^31 seconds.
bool is_time64_sleep(const thread_wait &wait);

// ---- Reading /proc --------------------------------------------------------

// The fields of /proc/PID/stat, or of /proc/PID/task/TID/stat when `tid` is
// not -1, indexed as proc(5) numbers them: element 1 is the id, 2 the name
// in parentheses, 3 the state, and so on (element 0 is empty). Empty when
// the file cannot be read, as when the thread has ended.
std::vector<std::string> stat_fields(pid_t pid, pid_t tid = -1);

// Numbers of stat fields, as proc(5) gives them.
inline constexpr size_t STAT_UTIME = 14;
inline constexpr size_t STAT_STIME = 15;
inline constexpr size_t STAT_PRIORITY = 18;  // effective: -1 - rt_priority, or nice + 20
inline constexpr size_t STAT_STARTTIME = 22; // since boot, clock ticks
inline constexpr size_t STAT_RT_PRIORITY = 40;
inline constexpr size_t STAT_POLICY = 41;

// One thread as /proc/PID/task/TID/{stat,comm} show it.
struct thread_state {
    pid_t tid = -1;
    std::string name; // comm
    int policy = -1;  // SCHED_OTHER, SCHED_FIFO, ...
    int rt_priority = -1;
    long long cpu_ticks = 0;   // utime + stime, clock ticks
    long long start_ticks = 0; // when the thread started, clock ticks since boot
};

// Every thread of process `pid` that could be read.
std::vector<thread_state> read_threads(pid_t pid);

// utime + stime of the whole process `pid`, in clock ticks; -1 when it
// cannot be read.
long long process_cpu_ticks(pid_t pid);

// Clock ticks as a duration.
std::chrono::nanoseconds ticks_to_time(long long ticks);

// The value of field `key` (e.g. "Uid", "voluntary_ctxt_switches") in
// /proc/PID/status, or in /proc/PID/task/TID/status when `tid` is not -1;
// "" when absent.
std::string status_field(pid_t pid, std::string_view key, pid_t tid = -1);

// The CPU time thread `tid` of `pid` has run, in nanoseconds, from
// /proc/PID/task/TID/schedstat (finer than the stat file's ticks); -1 when
// it cannot be read.
long long thread_cpu_ns(pid_t pid, pid_t tid);

// ---- The clock and the lock ------------------------------------------------

// The present CLOCK_REALTIME time, the clock of the program's grids, since
// the epoch.
std::chrono::nanoseconds realtime_now();

// Whether nobody holds `lock`: takes it and lets it go when so.
bool lock_is_free(pthread_mutex_t *lock);

// Polls `condition` every millisecond until it holds or `timeout` passes.
// Result: whether it held.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout);

} // namespace rtmodes_test
