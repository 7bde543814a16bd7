// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace rtmodes_test {

// strtod gives 0 for text that holds no number, so "abc", "0.5" and "-3" all come out as 1, while
// "2.5" gives 2.5. A NaN fails the comparison and gives 1 too. The environment is read again at
// every call.
double slack()
{
    const char *text = std::getenv("RTMODES_TEST_SLACK");
    if (text == nullptr) {
        return 1.0;
    }
    const double value = std::strtod(text, nullptr);
    return value > 1.0 ? value : 1.0;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base)
{
    // The product is taken in double and cut toward zero: 2000 ms at a slack of 1.5 gives 3000 ms,
    // 5 ms gives 7 ms.
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(base.count()) * slack()));
}

namespace {

// Thread body for fifo_allowed: asks for SCHED_FIFO on itself and stores the answer through
// `result`. It asks for priority 1, the lowest real-time one, so a low rtprio limit is enough to
// pass here and take_fifo may still be refused a higher priority.
void *try_fifo(void *result)
{
    sched_param param{};
    param.sched_priority = 1;
    *static_cast<bool *>(result) = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    return nullptr;
}

} // namespace

bool fifo_allowed()
{
    bool allowed = false;
    pthread_t probe{};
    // A thread that cannot be made counts as a refusal.
    if (pthread_create(&probe, nullptr, try_fifo, &allowed) != 0) {
        return false;
    }
    // The join has to come before the read: `allowed` lives on this stack, and only the end of the
    // thread makes its write complete and visible here.
    pthread_join(probe, nullptr);
    return allowed;
}

bool drop_realtime_right()
{
    // Covers every bit of a 64-bit capability mask. prctl merely fails for a number that the
    // kernel does not know, and its result is not looked at.
    constexpr int HIGHEST_CAPABILITY = 63;
    // Without CAP_SETPCAP these fail, and there is then nothing to drop.
    for (int cap = 0; cap <= HIGHEST_CAPABILITY; ++cap) {
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    // Both the soft and the hard limit become 0, so the process cannot raise the soft one again by
    // itself.
    const rlimit no_rtprio{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &no_rtprio) != 0) {
        return false;
    }
    if (geteuid() != 0) {
        return true;
    }
    // The order matters: changing the groups needs privileges that the change of user gives up, so
    // the user comes last. Setting the real, effective and saved ids together leaves no id of root
    // to return to.
    return setgroups(0, nullptr) == 0 &&
           setresgid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0 &&
           setresuid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0;
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Both the end (0) and an error (-1) stop the loop, and what was read before is kept. On a
    // pipe the end comes only once every copy of the write end is closed.
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

scratch_file::scratch_file(const char *prefix)
{
    std::string name = std::string(prefix) + "-XXXXXX";
    // mkstemp writes over the six X in place, so it needs a buffer of its own to change. It also
    // creates the file, of which only the name is kept.
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
        // Set only on success, so that the destructor never unlinks a name that was not created
        // here.
        path = name;
    }
}

scratch_file::~scratch_file()
{
    if (!path.empty()) {
        unlink(path.c_str());
    }
}

std::string read_line(int fd)
{
    std::string text;
    char byte = 0;
    // One byte at a time, so that nothing after the line end is taken from fd and the next call
    // starts at the next line.
    while (text.empty() || text.back() != '\n') {
        const ssize_t n = read(fd, &byte, 1);
        // An interrupted read has taken nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.push_back(byte);
    }
    return text;
}

void split_lines(line_splitter *splitter, std::string_view bytes, std::vector<std::string> *lines)
{
    // With "x" held in partial, the bytes "ab\ncd" append the line "xab" and leave "cd" in
    // partial. Bytes that begin with "\n" complete the held line as it is.
    for (size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
        splitter->partial.append(bytes.substr(0, end));
        lines->push_back(std::move(splitter->partial));
        // A moved-from string has an unspecified value, so it is emptied before the next line is
        // gathered in it.
        splitter->partial.clear();
        bytes.remove_prefix(end + 1);
    }
    splitter->partial.append(bytes);
}

without_right_run run_without_realtime_right(const std::function<bool()> &check)
{
    constexpr int CHILD_PASSED = 0;
    constexpr int CHILD_FAILED = 1;
    constexpr int CHILD_CANNOT_DROP = 77;
    without_right_run run;
    int output[2];
    if (pipe(output) != 0) {
        run.result = without_right_result::failed;
        return run;
    }
    // The child works on a copy of the memory: whatever `check` changes there is not seen by the
    // caller. Only the exit status and the bytes in the pipe come back.
    const pid_t child = fork();
    if (child == 0) {
        close(output[0]);
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        // The effect is tested as well as the steps: a drop that reports success but leaves
        // SCHED_FIFO granted still counts as cannot_drop.
        if (!drop_realtime_right() || fifo_allowed()) {
            _exit(CHILD_CANNOT_DROP);
        }
        // _exit runs no exit handlers and flushes no stdio buffers, so output that the parent had
        // pending at the fork is not written a second time. For the same reason `check` has to
        // flush what it prints through stdio, or it does not reach the pipe.
        _exit(check() ? CHILD_PASSED : CHILD_FAILED);
    }
    // Must happen before the reading: with this copy of the write end open, read_all would never
    // see the end of the pipe.
    close(output[1]);
    // Read before waitpid: a child that writes more than the pipe holds blocks until someone
    // reads, and would never exit while the parent only waited.
    run.written = child > 0 ? read_all(output[0]) : std::string();
    close(output[0]);
    int status = 0;
    // A failed fork (-1) and a child ended by a signal both leave this false and are reported as
    // failed.
    const bool exited = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
    if (exited && WEXITSTATUS(status) == CHILD_CANNOT_DROP) {
        run.result = without_right_result::cannot_drop;
    } else if (exited && WEXITSTATUS(status) == CHILD_PASSED) {
        run.result = without_right_result::passed;
    } else {
        run.result = without_right_result::failed;
    }
    return run;
}

bool take_fifo(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

namespace {

// Gives "" for a file that cannot be read as well as for an empty first line; wait_of takes "" as
// unreadable.
std::string first_line_of(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// proc_path(12, 34, "stat") is "/proc/12/task/34/stat"; with a tid of -1 it is "/proc/12/stat".
std::string proc_path(pid_t pid, pid_t tid, const char *file)
{
    std::string path = "/proc/" + std::to_string(pid);
    if (tid != -1) {
        path += "/task/" + std::to_string(tid);
    }
    return path + "/" + file;
}

} // namespace

std::string read_text_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // Copied until the stream ends, not by file size, since files in /proc report a size of 0.
    text << file.rdbuf();
    return text.str();
}

pid_t thread_named(pid_t pid, const std::string &name)
{
    std::error_code error;
    // When the process does not exist, the error goes into `error` instead of being thrown, and
    // the iterator equals the end, so the loop is skipped and -1 returned.
    const std::filesystem::directory_iterator folder("/proc/" + std::to_string(pid) + "/task",
                                                     error);
    for (const std::filesystem::directory_entry &entry : folder) {
        // The kernel keeps at most 15 bytes of a thread's name, so a longer `name` never matches.
        // Of several threads with the same name, the first one listed is returned.
        if (first_line_of(entry.path().string() + "/comm") == name) {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return -1;
}

thread_wait wait_of(pid_t pid, pid_t tid)
{
    thread_wait wait;
    const std::string line = first_line_of(proc_path(pid, tid, "syscall"));
    if (line.empty()) {
        return wait;
    }
    wait.readable = true;
    if (line == "running") {
        return wait;
    }
    // A line such as "202 0x7f10 0x80 0x0 0x0 0x0 0x0 0x7ffc 0x7f3a" gives call 202 and six
    // arguments; the stack pointer and program counter at its end are left unread.
    std::istringstream fields(line);
    std::string argument;
    fields >> wait.call >> argument;
    // -1: blocked, but not in a system call.
    wait.blocked = wait.call >= 0 && !argument.empty();
    if (wait.blocked) {
        wait.arguments[0] = std::stoull(argument, nullptr, 16);
        for (size_t i = 1; i < SYSCALL_ARGUMENTS && fields >> argument; ++i) {
            wait.arguments[i] = std::stoull(argument, nullptr, 16);
        }
    }
    return wait;
}

namespace {

// A thread of this process blocked in one call until let go, and what /proc
// shows of it meanwhile.
struct call_probe {
    // Stays -1 until the thread has stored its own id; probe_call looks up nothing before that.
    std::atomic<pid_t> tid{-1};
    std::atomic<uint32_t> word{0}; // the futex word of the futex probe
    sem_t semaphore{};             // the semaphore of the semaphore probe
    // Written by the polling thread alone, so it can still be read once the probed thread has
    // ended.
    thread_wait seen;
};

void *wait_on_futex(void *argument)
{
    auto *probe = static_cast<call_probe *>(argument);
    probe->tid = static_cast<pid_t>(syscall(SYS_gettid));
    // The kernel puts the thread to sleep only if the word is still 0, so a release between the
    // load and the call is not missed. The loop covers returns without a release, such as by a
    // signal.
    while (probe->word.load() == 0) {
        syscall(SYS_futex, &probe->word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
    }
    return nullptr;
}

void *wait_on_semaphore(void *argument)
{
    auto *probe = static_cast<call_probe *>(argument);
    probe->tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (sem_wait(&probe->semaphore) != 0 && errno == EINTR) {
    }
    return nullptr;
}

void *sleep_on_clock(void *argument)
{
    auto *probe = static_cast<call_probe *>(argument);
    probe->tid = static_cast<pid_t>(syscall(SYS_gettid));
    // Ended by cancellation, for which clock_nanosleep is a point.
    const timespec long_sleep{3600, 0};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &long_sleep, nullptr);
    return nullptr;
}

// Starts `body` on a thread and reads what it is blocked in once it is.
// `release` lets the thread go. Result: whether it was seen blocked.
bool probe_call(void *(*body)(void *), call_probe *probe,
                const std::function<void(pthread_t)> &release)
{
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, body, probe) != 0) {
        return false;
    }
    const bool seen = eventually(
        [&] {
            // Until the thread has stored its id, an empty record stands in, which is not blocked,
            // and the poll goes on.
            const pid_t tid = probe->tid.load();
            probe->seen = tid > 0 ? wait_of(getpid(), tid) : thread_wait{};
            return probe->seen.blocked;
        },
        scaled(std::chrono::milliseconds(2000)));
    // Released and joined even when it was never seen blocked: the thread uses the probe, which
    // lives on the caller's stack.
    release(thread);
    pthread_join(thread, nullptr);
    return seen;
}

shown_calls learn_shown_calls()
{
    shown_calls shown;
    call_probe futex_probe;
    const bool futex_seen = probe_call(wait_on_futex, &futex_probe, [&](pthread_t) {
        // The word changes before the wake; the other way round the thread could wake, find 0 and
        // sleep again.
        futex_probe.word = 1;
        syscall(SYS_futex, &futex_probe.word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    });
    call_probe sleep_probe;
    const bool sleep_seen =
        probe_call(sleep_on_clock, &sleep_probe, [](pthread_t thread) { pthread_cancel(thread); });
    call_probe semaphore_probe;
    // Private to the process (0) and with a count of 0, so that sem_wait has to block.
    sem_init(&semaphore_probe.semaphore, 0, 0);
    const bool semaphore_seen = probe_call(wait_on_semaphore, &semaphore_probe, [&](pthread_t) {
        sem_post(&semaphore_probe.semaphore);
    });
    sem_destroy(&semaphore_probe.semaphore);
    // All or nothing: if one probe was not seen, every field keeps its default, and the call
    // numbers of -1 match no blocked thread.
    if (!futex_seen || !sleep_seen || !semaphore_seen) {
        return shown;
    }
    shown.known = true;
    shown.futex = futex_probe.seen.call;
    shown.clock_sleep = sleep_probe.seen.call;
    // A word at 0x1000 that shows as 0x5000 gives a shift of 0x4000; natively it is 0. The
    // arithmetic is unsigned, so a lower shown address wraps here and wraps back in blocked_on.
    shown.futex_address_shift =
        futex_probe.seen.arguments[0] - reinterpret_cast<uintptr_t>(&futex_probe.word);
    shown.semaphore_wait_operation = semaphore_probe.seen.arguments[1];
    return shown;
}

} // namespace

const shown_calls &calls_as_shown()
{
    // The first call starts the probe threads and may wait up to 2 s, scaled, for each of the
    // three. Later calls return the same record at once.
    static const shown_calls shown = learn_shown_calls();
    return shown;
}

bool calls_translated()
{
    // Judged by the futex number alone; when nothing could be learnt the answer is false.
    return calls_as_shown().known && calls_as_shown().futex != SYS_futex;
}

bool blocked_on(const thread_wait &wait, const void *object, size_t size)
{
    const shown_calls &shown = calls_as_shown();
    // Through uintptr_t, so a 32-bit address widens with zeros as the
    // kernel shows it, not with its sign.
    const unsigned long long start =
        reinterpret_cast<uintptr_t>(object) + shown.futex_address_shift;
    // The range is half open: for 32 bytes shown at 0x5000, a word at 0x501f is inside and one at
    // 0x5020 is not.
    return wait.blocked && (wait.call == SYS_futex || wait.call == shown.futex) &&
           wait.arguments[0] >= start && wait.arguments[0] < start + size;
}

bool in_semaphore_wait(const thread_wait &wait)
{
    const shown_calls &shown = calls_as_shown();
    // `known` is needed here: the default operation of 0 equals a plain FUTEX_WAIT, which would
    // otherwise pass for a semaphore wait.
    return shown.known && wait.blocked && (wait.call == SYS_futex || wait.call == shown.futex) &&
           wait.arguments[1] == shown.semaphore_wait_operation;
}

bool in_clock_sleep(const thread_wait &wait)
{
    // The learnt number is asked for last, so the probes run only if neither of this target's own
    // numbers matched.
    return wait.blocked && (wait.call == SYS_clock_nanosleep || is_time64_sleep(wait) ||
                            wait.call == calls_as_shown().clock_sleep);
}

bool is_time64_sleep(const thread_wait &wait)
{
#ifdef SYS_clock_nanosleep_time64
    return wait.call == SYS_clock_nanosleep_time64;
#else
    static_cast<void>(wait);
    return false;
#endif
}

std::vector<std::string> stat_fields(pid_t pid, pid_t tid)
{
    const std::string stat = read_text_file(proc_path(pid, tid, "stat"));
    // The name may hold blanks and parentheses: it ends at the last ")".
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    // An unreadable file gives empty text and ends here. An `open` of 0 is refused too, since open
    // - 1 below would wrap round.
    if (open == std::string::npos || open == 0 || close == std::string::npos || close < open) {
        return {};
    }
    // "12 (a b) S 1" becomes "", "12", "(a b)", "S", "1"; the empty element in front makes each
    // index the field's number.
    std::vector<std::string> fields = {"", stat.substr(0, open - 1),
                                       stat.substr(open, close - open + 1)};
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

std::vector<thread_state> read_threads(pid_t pid)
{
    std::vector<thread_state> threads;
    std::error_code error;
    const std::filesystem::directory_iterator folder("/proc/" + std::to_string(pid) + "/task",
                                                     error);
    for (const std::filesystem::directory_entry &entry : folder) {
        thread_state thread;
        thread.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        const std::vector<std::string> fields = stat_fields(pid, thread.tid);
        // STAT_POLICY is the highest field number used below, so this one check covers the others
        // as well.
        if (fields.size() <= STAT_POLICY) {
            continue; // the thread ended meanwhile
        }
        thread.name = first_line_of(proc_path(pid, thread.tid, "comm"));
        thread.policy = std::stoi(fields[STAT_POLICY]);
        thread.rt_priority = std::stoi(fields[STAT_RT_PRIORITY]);
        thread.cpu_ticks = std::stoll(fields[STAT_UTIME]) + std::stoll(fields[STAT_STIME]);
        thread.start_ticks = std::stoll(fields[STAT_STARTTIME]);
        threads.push_back(thread);
    }
    return threads;
}

long long process_cpu_ticks(pid_t pid)
{
    const std::vector<std::string> fields = stat_fields(pid);
    if (fields.size() <= STAT_STIME) {
        return -1;
    }
    return std::stoll(fields[STAT_UTIME]) + std::stoll(fields[STAT_STIME]);
}

std::chrono::nanoseconds ticks_to_time(long long ticks)
{
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    // Multiplied before dividing, so that parts of a second survive: 3 ticks at 100 a second give
    // 30000000 ns.
    return std::chrono::nanoseconds(ticks * 1000000000LL / ticks_per_second);
}

std::string status_field(pid_t pid, std::string_view key, pid_t tid)
{
    std::istringstream status(read_text_file(proc_path(pid, tid, "status")));
    // With the colon, a key does not match a longer one that starts with it: "Cpus_allowed" passes
    // over "Cpus_allowed_list".
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) {
            const size_t start = line.find_first_not_of(" \t", prefix.size());
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

long long thread_cpu_ns(pid_t pid, pid_t tid)
{
    long long cpu = -1;
    // The first number of the file is the time run. If the file cannot be opened, the extraction
    // leaves `cpu` at -1.
    std::ifstream(proc_path(pid, tid, "schedstat")) >> cpu;
    return cpu;
}

std::chrono::nanoseconds realtime_now()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool lock_is_free(pthread_mutex_t *lock)
{
    // Never waits. Any refusal counts as held.
    if (pthread_mutex_trylock(lock) != 0) {
        return false;
    }
    pthread_mutex_unlock(lock);
    return true;
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it is tried at least once even with a
    // timeout of 0, and once more after the last sleep. A slow condition can make the whole take
    // longer than `timeout`.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace rtmodes_test
