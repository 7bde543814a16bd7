// SPDX-License-Identifier: MIT
#include "driver.h"

#include "program_facts.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace e2e {

namespace {

constexpr int READER_PRIORITY = 30;
constexpr int EXEC_FAILED = 127;

// "call: reason" for a call that failed and set errno.
std::string failed_call(const char *call)
{
    return std::string(call) + ": " + std::error_code(errno, std::generic_category()).message();
}

void close_fd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

void take_output(program_run *run, const char *bytes, size_t size, instant at)
{
    std::lock_guard<std::mutex> guard(run->lock);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n') {
            std::string text = std::move(run->partial_line);
            run->partial_line.clear();
            // The terminal's output processing turns "\n" into "\r\n".
            if (run->output_pipe < 0 && !text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            run->lines.push_back({at, std::move(text)});
        } else {
            run->partial_line.push_back(bytes[i]);
        }
    }
    run->changed.notify_all();
}

void take_errors(program_run *run, const char *bytes, size_t size)
{
    std::lock_guard<std::mutex> guard(run->lock);
    run->errors.append(bytes, size);
    run->changed.notify_all();
}

void mark_output_ended(program_run *run)
{
    std::lock_guard<std::mutex> guard(run->lock);
    run->output_ended = true;
    run->changed.notify_all();
}

// Result: false once the descriptor has nothing more to give. On a Linux pty
// master a read after the last slave descriptor closed fails with EIO: that
// is the end of the output, not an error.
bool drain_once(int fd, program_run *run, bool is_terminal)
{
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    const instant at = now();
    if (n > 0) {
        if (is_terminal) {
            take_output(run, buffer, static_cast<size_t>(n), at);
        } else {
            take_errors(run, buffer, static_cast<size_t>(n));
        }
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Lets the reader go on: the descriptors are in place, or there are none.
void release_reader(program_run *run)
{
    const std::lock_guard<std::mutex> guard(run->lock);
    run->reader_go = true;
    run->changed.notify_all();
}

void read_output(program_run *run)
{
    // The reader is the one thread that must not wait behind the program:
    // where SCHED_FIFO is refused it simply stays as it is. It asks before
    // the program exists, so that even the first lines are not timestamped
    // late behind other load.
    rtmodes_test::take_fifo(READER_PRIORITY);
    keep_off_program_cpu(run);
    {
        std::unique_lock<std::mutex> guard(run->lock);
        run->reader_ready = true;
        run->changed.notify_all();
        run->changed.wait(guard, [&] { return run->reader_go; });
    }
    if (run->stop_reading.load()) {
        mark_output_ended(run);
        return;
    }
    bool terminal_open = true;
    bool errors_open = true;
    const int output = run->output_pipe >= 0 ? run->output_pipe : run->terminal;
    while ((terminal_open || errors_open) && !run->stop_reading.load()) {
        pollfd fds[2] = {
            {.fd = terminal_open ? output : -1, .events = POLLIN, .revents = 0},
            {.fd = errors_open ? run->error_pipe : -1, .events = POLLIN, .revents = 0},
        };
        // A bounded wait, so that a stop request is seen even if no byte comes.
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        if (fds[0].revents != 0 && !drain_once(output, run, true)) {
            terminal_open = false;
            mark_output_ended(run);
        }
        if (fds[1].revents != 0 && !drain_once(run->error_pipe, run, false)) {
            errors_open = false;
        }
    }
    mark_output_ended(run);
}

// The executable under test: RTMODES_TEST_EXE when set (an installed copy,
// say), else the one of this build tree.
std::string program_path()
{
    const char *chosen = std::getenv("RTMODES_TEST_EXE");
    return chosen != nullptr && *chosen != '\0' ? chosen : RTMODES_EXE;
}

std::vector<std::string> emulator_command()
{
#ifdef RTMODES_EMULATOR
    std::istringstream text(RTMODES_EMULATOR);
    return {std::istream_iterator<std::string>(text), std::istream_iterator<std::string>()};
#else
    return {};
#endif
}

bool copy_executable(program_run *run, std::string *path, std::string *why)
{
    char folder[] = "/tmp/rtmodes-e2e-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        *why = failed_call("mkdtemp");
        return false;
    }
    run->private_dir = folder;
    const std::string copy = run->private_dir + "/rtmodes";
    std::error_code error;
    std::filesystem::copy_file(program_path(), copy, error);
    if (error || chmod(folder, 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
        *why = "cannot copy the executable to " + copy;
        return false;
    }
    *path = copy;
    return true;
}

// The environment the program starts with: the test's own, except that a
// program built with ThreadSanitizer, as the suite then is, skips the
// runtime's pause before exit, which is not the program's exit time.
std::vector<std::string> program_environment()
{
    std::vector<std::string> variables;
    bool has_tsan_options = false;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        variables.emplace_back(*entry);
        if (SANITIZER_THREADS > 0 && variables.back().rfind("TSAN_OPTIONS=", 0) == 0) {
            variables.back() += ":atexit_sleep_ms=0";
            has_tsan_options = true;
        }
    }
    if (SANITIZER_THREADS > 0 && !has_tsan_options) {
        variables.emplace_back("TSAN_OPTIONS=atexit_sleep_ms=0");
    }
    return variables;
}

std::vector<char *> pointers_to(std::vector<std::string> *words)
{
    std::vector<char *> pointers;
    pointers.reserve(words->size() + 1);
    for (std::string &word : *words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void become_program(const launch_options &options, pid_t parent, int input_fd,
                                 int output_fd, int error_fd, char *const argv[],
                                 char *const envp[])
{
    // The kernel kills the child when the test process dies, even by a
    // timeout's SIGKILL, so no rtmodes outlives its test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(EXEC_FAILED);
    }
    dup2(error_fd, STDERR_FILENO);
    if (output_fd >= 0) {
        dup2(output_fd, STDOUT_FILENO);
    }
    if (input_fd >= 0) {
        dup2(input_fd, STDIN_FILENO);
    }
    if (options.unprivileged) {
        if (!rtmodes_test::drop_realtime_right()) {
            _exit(EXEC_FAILED);
        }
        // A change of user clears the parent-death signal: set it again.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || chdir("/") != 0) {
            _exit(EXEC_FAILED);
        }
    }
    execve(argv[0], argv, envp);
    _exit(EXEC_FAILED);
}

int open_input_file(const std::string &content, std::string *why)
{
    char name[] = "/tmp/rtmodes-e2e-input-XXXXXX";
    const int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        *why = failed_call("mkostemp");
        return -1;
    }
    unlink(name);
    const bool written =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (!written || lseek(fd, 0, SEEK_SET) != 0) {
        *why = "cannot write the input file";
        close(fd);
        return -1;
    }
    return fd;
}

// The program's stderr, stdin and stdout, each as a pipe's read and write
// ends (stdin's read end may be a file instead); -1 where there is none.
struct child_ends {
    int errors[2] = {-1, -1};
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
};

void close_child_ends(child_ends *ends)
{
    for (int *pair : {ends->errors, ends->input, ends->output}) {
        close_fd(&pair[0]);
        close_fd(&pair[1]);
    }
}

// Opens what `options` asks for: always the stderr pipe, a stdin pipe or
// file, a stdout pipe. Result: true, or false with nothing left open and
// the reason in *why.
bool open_child_ends(const launch_options &options, child_ends *ends, std::string *why)
{
    const bool piped =
        pipe2(ends->errors, O_CLOEXEC) == 0 &&
        (options.input != input_source::pipe || pipe2(ends->input, O_CLOEXEC) == 0) &&
        (!options.output_pipe || pipe2(ends->output, O_CLOEXEC) == 0);
    if (!piped) {
        *why = failed_call("pipe2");
        close_child_ends(ends);
        return false;
    }
    if (options.input == input_source::file) {
        ends->input[0] = open_input_file(options.file_content, why);
        if (ends->input[0] < 0) {
            close_child_ends(ends);
            return false;
        }
    }
    return true;
}

// The CPUs this process could use when the driver first looked, before any
// thread of it was kept off a program's CPU.
const cpu_set_t &usable_cpus()
{
    static const cpu_set_t usable = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        return set;
    }();
    return usable;
}

// One CPU of usable_cpus(), at random, so that runs side by side tend to
// pick different ones; -1 when there are fewer than two.
int choose_program_cpu()
{
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &usable_cpus())) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.size() < 2) {
        return -1;
    }
    std::random_device random;
    return cpus[std::uniform_int_distribution<size_t>(0, cpus.size() - 1)(random)];
}

// In the child, before exec: what launch_options asks of the process that
// the program's threads inherit.
void prepare_child(const launch_options &options, int cpu)
{
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    if (options.ignore_hangup) {
        static_cast<void>(signal(SIGHUP, SIG_IGN));
    }
}

std::string describe_status(const program_run *run)
{
    if (!run->reaped) {
        return "not reaped";
    }
    std::ostringstream text;
    if (WIFEXITED(run->status)) {
        text << "exited with status " << WEXITSTATUS(run->status);
    } else if (WIFSIGNALED(run->status)) {
        text << "ended by signal " << WTERMSIG(run->status) << " (SIG"
             << sigabbrev_np(WTERMSIG(run->status)) << ")"
             << (run->killed_by_driver ? ", sent by the driver at the end of the test" : "");
    } else {
        text << "status " << run->status;
    }
    if (run->exit_time.count() >= 0) {
        text << ", " << std::chrono::duration<double, std::milli>(run->exit_time).count()
             << " ms after the moment the test gave";
    }
    return text.str();
}

std::string read_text_file(const std::string &path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fields of a stat line after "(comm)", numbered as in proc(5): the
// returned vector's element 0 is field 3 (state).
std::vector<std::string> stat_fields_after_comm(const std::string &stat)
{
    std::vector<std::string> fields;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// proc(5) numbers stat fields from 1; fields 1 and 2 come before the list.
constexpr size_t FIELD_UTIME = 14 - 3;
constexpr size_t FIELD_STIME = 15 - 3;
constexpr size_t FIELD_RT_PRIORITY = 40 - 3;
constexpr size_t FIELD_POLICY = 41 - 3;

} // namespace

instant now()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

namespace {

std::mutex live_lock;
std::vector<program_run *> live; // guarded by live_lock

} // namespace

program_run::program_run()
{
    const std::lock_guard<std::mutex> guard(live_lock);
    live.push_back(this);
}

program_run::~program_run()
{
    end_program(this);
    const std::lock_guard<std::mutex> guard(live_lock);
    std::erase(live, this);
}

std::vector<program_run *> live_runs()
{
    const std::lock_guard<std::mutex> guard(live_lock);
    return live;
}

bool launch(program_run *run, const launch_options &options, std::string *why)
{
    if (options.one_cpu) {
        run->cpu = choose_program_cpu();
        if (run->cpu < 0) {
            *why = "pinning to one CPU needs two usable CPUs";
            return false;
        }
    }
    std::string path = program_path();
    if (options.unprivileged && !copy_executable(run, &path, why)) {
        return false;
    }
    std::vector<std::string> words = emulator_command();
    words.push_back(path);
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char *> argv = pointers_to(&words);
    std::vector<std::string> environment = program_environment();
    std::vector<char *> envp = pointers_to(&environment);

    child_ends ends;
    if (!open_child_ends(options, &ends, why)) {
        return false;
    }

    run->reader = std::thread(read_output, run);
    {
        std::unique_lock<std::mutex> guard(run->lock);
        run->changed.wait(guard, [&] { return run->reader_ready; });
    }
    const pid_t parent = getpid();
    run->input = options.input;
    run->launched_at = now();
    const pid_t child = forkpty(&run->terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        prepare_child(options, run->cpu);
        become_program(options, parent, ends.input[0], ends.output[1], ends.errors[1], argv.data(),
                       envp.data());
    }
    close_fd(&ends.errors[1]);
    close_fd(&ends.input[0]);
    close_fd(&ends.output[1]);
    run->error_pipe = ends.errors[0];
    run->input_pipe = ends.input[1];
    run->output_pipe = ends.output[0];
    if (child < 0) {
        *why = failed_call("forkpty");
        run->stop_reading = true;
        release_reader(run);
        run->reader.join();
        close_fd(&run->input_pipe);
        close_fd(&run->error_pipe);
        close_fd(&run->output_pipe);
        return false;
    }
    run->pid = child;
    fcntl(run->terminal, F_SETFD, FD_CLOEXEC);
    set_terminal_mode(run, terminal_mode::line);
    release_reader(run);
    return true;
}

void set_terminal_mode(program_run *run, terminal_mode mode)
{
    termios settings{};
    tcgetattr(run->terminal, &settings);
    if (mode == terminal_mode::raw) {
        cfmakeraw(&settings);
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
    } else {
        settings.c_iflag |= ICRNL;
        settings.c_iflag &= ~static_cast<tcflag_t>(ISTRIP | INLCR | IGNCR | IXON);
        settings.c_oflag |= OPOST | ONLCR;
        settings.c_lflag |= ICANON | ISIG | IEXTEN;
    }
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Applied through the master; on Linux it sets the slave's line discipline.
    tcsetattr(run->terminal, TCSANOW, &settings);
}

void set_read_timing(program_run *run, unsigned char min, unsigned char time)
{
    termios settings{};
    tcgetattr(run->terminal, &settings);
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    settings.c_cc[VMIN] = min;
    settings.c_cc[VTIME] = time;
    tcsetattr(run->terminal, TCSANOW, &settings);
}

bool two_cpus_usable()
{
    return CPU_COUNT(&usable_cpus()) >= 2;
}

void keep_off_program_cpu(const program_run *run)
{
    if (run->cpu < 0) {
        return;
    }
    cpu_set_t others = usable_cpus();
    CPU_CLR(run->cpu, &others);
    pthread_setaffinity_np(pthread_self(), sizeof others, &others);
}

void hang_up(program_run *run)
{
    run->stop_reading = true;
    if (run->reader.joinable()) {
        run->reader.join();
    }
    close_fd(&run->terminal);
}

instant type(program_run *run, std::string_view bytes)
{
    const int fd = run->input == input_source::pipe ? run->input_pipe : run->terminal;
    const instant at = now();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return at;
}

void close_input(program_run *run)
{
    close_fd(&run->input_pipe);
}

void send_signal(program_run *run, int signal)
{
    if (run->pid > 0 && !run->reaped) {
        kill(run->pid, signal);
    }
}

std::vector<output_line> snapshot(program_run *run)
{
    std::lock_guard<std::mutex> guard(run->lock);
    return run->lines;
}

bool wait_until(program_run *run, milliseconds timeout,
                const std::function<bool(const std::vector<output_line> &)> &done)
{
    std::unique_lock<std::mutex> guard(run->lock);
    run->changed.wait_for(guard, timeout, [&] { return done(run->lines) || run->output_ended; });
    return done(run->lines);
}

bool wait_for_task_line(program_run *run, int id, instant after, milliseconds timeout,
                        output_line *found)
{
    return wait_until(run, timeout, [&](const std::vector<output_line> &lines) {
        for (const output_line &line : lines) {
            task_line parsed{};
            if (line.at > after && parse_task_line(line.text, &parsed) && parsed.id == id) {
                *found = line;
                return true;
            }
        }
        return false;
    });
}

bool wait_for_exit(program_run *run, instant since, milliseconds timeout)
{
    if (run->reaped) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t ended = waitpid(run->pid, &run->status, WNOHANG);
        if (ended == run->pid) {
            run->reaped = true;
            run->exit_time = now() - since;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void end_program(program_run *run)
{
    if (run->pid > 0 && !run->reaped) {
        run->killed_by_driver = true;
        kill(run->pid, SIGKILL);
        if (waitpid(run->pid, &run->status, 0) == run->pid) {
            run->reaped = true;
        }
    }
    run->stop_reading = true;
    release_reader(run);
    if (run->reader.joinable()) {
        run->reader.join();
    }
    close_fd(&run->terminal);
    close_fd(&run->input_pipe);
    close_fd(&run->error_pipe);
    close_fd(&run->output_pipe);
    if (!run->private_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(run->private_dir, ignored);
        run->private_dir.clear();
    }
}

std::string report(program_run *run)
{
    const std::vector<output_line> lines = snapshot(run);
    std::string errors;
    std::string partial;
    {
        std::lock_guard<std::mutex> guard(run->lock);
        errors = run->errors;
        partial = run->partial_line;
    }
    std::ostringstream text;
    text << "rtmodes (pid " << run->pid << "): " << describe_status(run) << "; " << lines.size()
         << " complete lines";
    for (const std::string &foreign : foreign_lines(lines)) {
        text << "\n  not a task line: \"" << foreign << "\"";
    }
    if (!partial.empty()) {
        text << "\n  unfinished line: \"" << partial << "\"";
    }
    if (!errors.empty()) {
        text << "\n  stderr: \"" << errors << "\"";
    }
    return text.str();
}

std::chrono::nanoseconds period_of(int id)
{
    return std::chrono::microseconds(rtmodes_facts::TASKS.at(static_cast<size_t>(id)).period_us);
}

bool parse_task_line(std::string_view text, task_line *parsed)
{
    // The line has one exact form per task: no blanks, signs or zeros to spare.
    const auto *found = std::find_if(
        rtmodes_facts::TASKS.begin(), rtmodes_facts::TASKS.end(), [&](const auto &task) {
            return text == rtmodes_facts::task_line(task.id, task.period_us);
        });
    if (found == rtmodes_facts::TASKS.end()) {
        return false;
    }
    *parsed = {found->id};
    return true;
}

std::vector<std::string> foreign_lines(const std::vector<output_line> &lines)
{
    std::vector<std::string> foreign;
    for (const output_line &line : lines) {
        task_line parsed{};
        if (!parse_task_line(line.text, &parsed)) {
            foreign.push_back(line.text);
        }
    }
    return foreign;
}

std::vector<instant> times_of(const std::vector<output_line> &lines, int id, instant from,
                              instant to)
{
    std::vector<instant> times;
    for (const output_line &line : lines) {
        task_line parsed{};
        if (line.at >= from && line.at < to && parse_task_line(line.text, &parsed) &&
            parsed.id == id) {
            times.push_back(line.at);
        }
    }
    return times;
}

std::vector<thread_state> read_threads(pid_t pid)
{
    std::vector<thread_state> threads;
    std::error_code error;
    const std::filesystem::directory_iterator folder("/proc/" + std::to_string(pid) + "/task",
                                                     error);
    for (const std::filesystem::directory_entry &entry : folder) {
        const std::string base = entry.path().string();
        const std::vector<std::string> fields =
            stat_fields_after_comm(read_text_file(base + "/stat"));
        if (fields.size() <= FIELD_POLICY) {
            continue; // the thread ended meanwhile
        }
        thread_state thread;
        thread.tid = std::stoi(entry.path().filename().string());
        thread.name = read_text_file(base + "/comm");
        if (!thread.name.empty() && thread.name.back() == '\n') {
            thread.name.pop_back();
        }
        thread.policy = std::stoi(fields[FIELD_POLICY]);
        thread.rt_priority = std::stoi(fields[FIELD_RT_PRIORITY]);
        thread.cpu_ticks = std::stoll(fields[FIELD_UTIME]) + std::stoll(fields[FIELD_STIME]);
        threads.push_back(thread);
    }
    return threads;
}

long long process_cpu_ticks(pid_t pid)
{
    const std::vector<std::string> fields =
        stat_fields_after_comm(read_text_file("/proc/" + std::to_string(pid) + "/stat"));
    if (fields.size() <= FIELD_STIME) {
        return -1;
    }
    return std::stoll(fields[FIELD_UTIME]) + std::stoll(fields[FIELD_STIME]);
}

std::string status_field(pid_t pid, std::string_view key)
{
    std::istringstream status(read_text_file("/proc/" + std::to_string(pid) + "/status"));
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) {
            const size_t start = line.find_first_not_of(" \t", prefix.size());
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

std::chrono::nanoseconds ticks_to_time(long long ticks)
{
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    return std::chrono::nanoseconds(ticks * 1000000000LL / ticks_per_second);
}

} // namespace e2e
