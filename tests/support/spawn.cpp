// SPDX-License-Identifier: MIT
#include "spawn.h"

#include "test_support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace rtmodes_test {

std::vector<std::string> emulator_command()
{
    const char *command = std::getenv("RTMODES_TEST_EMULATOR");
    // An unset variable reads as an empty text, which yields no words. Splitting is at whitespace
    // alone, with no quoting: "emu -L /root" gives three words, and a path that contains a blank
    // cannot be expressed.
    std::istringstream text(command == nullptr ? "" : command);
    return {std::istream_iterator<std::string>(text), std::istream_iterator<std::string>()};
}

bool under_emulator()
{
    return !emulator_command().empty();
}

int emulator_threads()
{
    return under_emulator() ? 1 : 0;
}

std::string find_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream folders(path == nullptr ? "" : path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        // Two colons in a row, or one at the front, give an empty folder name. It is skipped here,
        // where a shell would take it for the current directory.
        if (folder.empty()) {
            continue;
        }
        std::string candidate = folder;
        candidate += '/';
        candidate += name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string elf_kind(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::array<char, 20> header{};
    // The 20 bytes reach just to the end of the machine field at 18 and 19, so a shorter file
    // fails the read and counts as no ELF file.
    if (!file.read(header.data(), header.size()) || std::string(&header[1], 3) != "ELF") {
        return "";
    }
    // Three raw bytes, not text: a 64-bit little-endian x86-64 file gives 2, 62, 0. The string may
    // hold a zero byte, so compare it whole and not as a C string.
    return {header[4], header[18], header[19]};
}

namespace {

// Appends `option` to the sanitizer options in `variable` (NAME_OPTIONS)
// among *variables, adding the variable when it is not there.
[[maybe_unused]] void add_sanitizer_option(std::vector<std::string> *variables,
                                           const std::string &variable, const std::string &option)
{
    // The equals sign is part of the search, so a variable whose name merely begins with this one
    // does not match.
    const std::string prefix = variable + "=";
    const auto found = std::find_if(variables->begin(), variables->end(),
                                    [&](const std::string &v) { return v.starts_with(prefix); });
    if (found == variables->end()) {
        variables->push_back(prefix + option);
    } else {
        *found += ":" + option;
    }
}

} // namespace

std::vector<std::string> child_environment(bool prefix_preloads)
{
    // A copy, so that the options added below reach the child and leave this process's own
    // environment as it is.
    std::vector<std::string> variables;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        variables.emplace_back(*entry);
    }
#if defined(__SANITIZE_THREAD__)
    add_sanitizer_option(&variables, "TSAN_OPTIONS", "atexit_sleep_ms=0");
#endif
#if defined(__SANITIZE_ADDRESS__)
    if (prefix_preloads) {
        add_sanitizer_option(&variables, "ASAN_OPTIONS", "verify_asan_link_order=0");
    }
#else
    static_cast<void>(prefix_preloads);
#endif
    return variables;
}

std::vector<std::string> full_command(const spawn_request &request)
{
    // The order decides what runs where: with prefix {"stdbuf", "-oL"}, emulator {"emu"} and
    // command {"prog"} the result is stdbuf -oL emu prog. The prefix thus runs natively and starts
    // the emulator, which runs the target.
    std::vector<std::string> words = request.prefix;
    if (request.target) {
        const std::vector<std::string> emulator = emulator_command();
        words.insert(words.end(), emulator.begin(), emulator.end());
    }
    words.insert(words.end(), request.command.begin(), request.command.end());
    return words;
}

void close_fd(int *fd)
{
    // The check makes a second call harmless and lets spawn close a terminal that it never opened.
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

bool make_pipe(int ends[2])
{
    // The flag is set as the pipe is made, so no other thread can fork and exec in between with
    // the ends still inheritable. The failure report in spawn relies on it: exec must close the
    // write end.
    return pipe2(ends, O_CLOEXEC) == 0;
}

int file_holding(std::string_view content)
{
    char name[] = "/tmp/rtmodes-test-input-XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The name goes at once, while the open descriptor keeps the content alive; the file
    // disappears with its last descriptor, even if the test crashes.
    unlink(name);
    const bool written =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // Writing left the offset at the end, so it is moved back to the start for the reader. On a
    // failure, a short write included, close_fd sets fd to -1, which is then the result.
    if (!written || lseek(fd, 0, SEEK_SET) != 0) {
        close_fd(&fd);
    }
    return fd;
}

namespace {

// The steps of the child between fork and exec, by which a failure is told.
enum class child_step : int {
    parent_gone,
    signals,
    file_size_limit,
    scheduling,
    cpu,
    controlling_terminal,
    streams,
    nonblocking,
    right,
    exec,
};

// Indexed by the value of child_step, so both lists must keep the same order and length:
// child_step::cpu is 4 and finds "pinning to the CPU".
constexpr std::array<const char *, 10> STEP_NAMES = {
    "the parent was gone",
    "setting the signals",
    "the file-size limit",
    "the default scheduling policy",
    "pinning to the CPU",
    "the controlling terminal",
    "setting up the standard streams",
    "setting O_NONBLOCK",
    "dropping the real-time right",
    "execve",
};

// Crosses the pipe as raw bytes. Both ends are the same program image, so the layout agrees, and
// it is small enough for the pipe to take in one piece.
struct child_failure {
    child_step step;
    int error;
};

// What the child needs, made before the fork: it may then only make
// async-signal-safe calls.
struct child_plan {
    pid_t parent;
    const spawn_request *request;
    std::array<int, 3> sources; // per stream: the descriptor to put there, or -1
    // An inherited stream has -1 in sources and false here, so set_up_streams leaves its
    // descriptor in place.
    std::array<bool, 3> closed;
    int slave;  // the terminal's slave side, or -1
    int report; // write end of the failure report, closed on exec
    char *const *argv;
    char *const *envp;
};

// The lowest descriptor that the child moves its sources to before it puts
// them on 0, 1 and 2, so that no source is overwritten by another's dup2.
constexpr int HIGH_FD = 10;

[[noreturn]] void fail_in_child(const child_plan &plan, child_step step)
{
    // errno is taken before the write, which could change it. The exit is _exit, so that the child
    // neither runs the test process's exit handlers nor flushes its copy of the parent's stdio
    // buffers.
    const child_failure failure{step, errno};
    static_cast<void>(write(plan.report, &failure, sizeof failure));
    _exit(127);
}

bool set_disposition(int signal, bool ignore)
{
    struct sigaction action {};
    action.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    return sigaction(signal, &action, nullptr) == 0;
}

void set_up_streams(const child_plan &plan)
{
    // Two passes: first every source is copied to 10 or above, then the copies go to 0, 1 and 2.
    // With input from 7 and output from 0, a direct dup2 of 7 onto 0 would destroy the output's
    // source. The high copies close on exec, while dup2 leaves that flag off its result, so the
    // program sees just the streams.
    std::array<int, 3> moved = {-1, -1, -1};
    for (size_t n = 0; n < moved.size(); ++n) {
        if (plan.sources[n] >= 0) {
            moved[n] = fcntl(plan.sources[n], F_DUPFD_CLOEXEC, HIGH_FD);
            if (moved[n] < 0) {
                fail_in_child(plan, child_step::streams);
            }
        }
    }
    for (size_t n = 0; n < moved.size(); ++n) {
        const int number = static_cast<int>(n);
        if (moved[n] >= 0 && dup2(moved[n], number) != number) {
            fail_in_child(plan, child_step::streams);
        }
        if (plan.closed[n]) {
            close(number);
        }
    }
    const std::array<const child_stream *, 3> streams = {
        &plan.request->input, &plan.request->output, &plan.request->errors};
    for (size_t n = 0; n < streams.size(); ++n) {
        const int number = static_cast<int>(n);
        if (streams[n]->nonblocking && !plan.closed[n]) {
            const int flags = fcntl(number, F_GETFL);
            if (flags < 0 || fcntl(number, F_SETFL, flags | O_NONBLOCK) != 0) {
                fail_in_child(plan, child_step::nonblocking);
            }
        }
    }
}

[[noreturn]] void become_child(const child_plan &plan)
{
    const spawn_request &request = *plan.request;
    // The kernel kills the child when the test process dies, even by a
    // timeout's SIGKILL, so that no child outlives its test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that died between fork and prctl: no signal would come then, but the child
    // has a new parent by now, and its pid differs from the one noted before the fork.
    if (getppid() != plan.parent) {
        fail_in_child(plan, child_step::parent_gone);
    }
    // The signal mask and ignored signals survive exec, so whatever the calling thread had blocked
    // or ignored would otherwise carry over into the program.
    sigset_t none;
    sigemptyset(&none);
    if (pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0 ||
        !set_disposition(SIGPIPE, request.ignore_broken_pipe) ||
        !set_disposition(SIGHUP, request.ignore_hangup) ||
        (request.file_size_limit > 0 && !set_disposition(SIGXFSZ, true))) {
        fail_in_child(plan, child_step::signals);
    }
    if (request.file_size_limit > 0) {
        const auto bytes = static_cast<rlim_t>(request.file_size_limit);
        const rlimit limit = {.rlim_cur = bytes, .rlim_max = bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            fail_in_child(plan, child_step::file_size_limit);
        }
    }
    // A test thread may run under SCHED_FIFO: its children do not.
    const sched_param default_param{};
    if (sched_getscheduler(0) != SCHED_OTHER &&
        sched_setscheduler(0, SCHED_OTHER, &default_param) != 0) {
        fail_in_child(plan, child_step::scheduling);
    }
    // Affinity survives exec and is inherited by new threads, so the program's threads start on
    // this CPU too.
    if (request.cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(request.cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            fail_in_child(plan, child_step::cpu);
        }
    }
    // Only a session leader without a controlling terminal can take one, hence setsid first. It
    // succeeds because a freshly forked child does not lead a process group.
    if (plan.slave >= 0 && (setsid() < 0 || ioctl(plan.slave, TIOCSCTTY, 0) != 0)) {
        fail_in_child(plan, child_step::controlling_terminal);
    }
    set_up_streams(plan);
    if (request.unprivileged) {
        if (!drop_realtime_right()) {
            fail_in_child(plan, child_step::right);
        }
        // A change of user clears the parent-death signal: set it again.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != plan.parent) {
            fail_in_child(plan, child_step::parent_gone);
        }
        if (chdir("/") != 0) {
            fail_in_child(plan, child_step::right);
        }
    }
    // execve does not search PATH, so the first word must be a path. It returns only on failure,
    // and the next line then reports why.
    execve(plan.argv[0], plan.argv, plan.envp);
    fail_in_child(plan, child_step::exec);
}

std::vector<char *> pointers_to(std::vector<std::string> *words)
{
    // The pointers borrow the strings' own buffers: the words must stay alive and unchanged until
    // the child has called execve. The null at the end is the terminator that execve expects.
    std::vector<char *> pointers;
    pointers.reserve(words->size() + 1);
    for (std::string &word : *words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::string reason(const char *what, int error)
{
    return std::string(what) + ": " + std::error_code(error, std::generic_category()).message();
}

// Reads the child's report until exec closes it. Result: true with the
// failure in *failure when the child told one.
bool read_failure(int fd, child_failure *failure)
{
    for (;;) {
        const ssize_t n = read(fd, failure, sizeof *failure);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file gives 0 and so false: exec closed the write end and the program runs. A
        // whole record means that a step failed.
        return n == static_cast<ssize_t>(sizeof *failure);
    }
}

} // namespace

bool spawn(const spawn_request &request, spawned_child *child, std::string *why)
{
    std::vector<std::string> words = full_command(request);
    if (words.empty()) {
        *why = "no command";
        return false;
    }
    // A copy, because execve takes pointers to non-const characters while the request is const.
    std::vector<std::string> variables = request.environment;
    const std::vector<char *> argv = pointers_to(&words);
    const std::vector<char *> envp = pointers_to(&variables);
    const std::array<const child_stream *, 3> streams = {&request.input, &request.output,
                                                         &request.errors};
    const bool has_terminal =
        std::any_of(streams.begin(), streams.end(),
                    [](const child_stream *s) { return s->kind == stream_kind::terminal; });
    int master = -1;
    int slave = -1;
    // One pair serves all the streams that are the terminal, so they share the slave side.
    if (has_terminal) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            *why = reason("openpty", errno);
            return false;
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    int report[2] = {-1, -1};
    if (!make_pipe(report)) {
        *why = reason("pipe2", errno);
        close_fd(&master);
        close_fd(&slave);
        return false;
    }
    child_plan plan{getpid(), &request,  {-1, -1, -1}, {false, false, false},
                    slave,    report[1], argv.data(),  envp.data()};
    for (size_t n = 0; n < streams.size(); ++n) {
        switch (streams[n]->kind) {
        case stream_kind::inherited:
            break;
        case stream_kind::descriptor:
            plan.sources[n] = streams[n]->fd;
            break;
        case stream_kind::terminal:
            plan.sources[n] = slave;
            break;
        case stream_kind::closed:
            plan.closed[n] = true;
            break;
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        become_child(plan);
    }
    // Saved at once, since the closes below may overwrite errno before the reason is put together.
    const int fork_error = errno;
    close_fd(&slave);
    // The parent must drop its own write end before it reads, or the read would never see the end
    // of file and would wait for ever after a successful exec.
    close_fd(&report[1]);
    child_failure failure{};
    const bool failed = pid > 0 && read_failure(report[0], &failure);
    close_fd(&report[0]);
    if (pid < 0 || failed) {
        if (pid > 0) {
            // A child that reported a failure is exiting with 127; waiting for it here leaves no
            // zombie behind.
            waitpid(pid, nullptr, 0);
        }
        *why = pid < 0 ? reason("fork", fork_error)
                       : reason(STEP_NAMES.at(static_cast<size_t>(failure.step)), failure.error);
        close_fd(&master);
        return false;
    }
    child->pid = pid;
    child->terminal = master;
    return true;
}

} // namespace rtmodes_test
