// SPDX-License-Identifier: MIT
#include "driver.h"

#include "program_facts.h"
#include "spawn.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace e2e {

namespace {

using rtmodes_test::close_fd;
using rtmodes_test::realtime_now;

// Linux accepts 1 to 99 for SCHED_FIFO.
constexpr int READER_PRIORITY = 30;

// "call: reason" for a call that failed and set errno.
std::string failed_call(const char *call)
{
    // Reads errno at the time of the call, so it has to come straight after the call that failed,
    // before another call can replace the reason.
    return std::string(call) + ": " + std::error_code(errno, std::generic_category()).message();
}

// For the other sinks the reader has no stdout to follow: the output goes to a file or a
// descriptor of the caller, or nowhere.
bool output_is_read(const launch_options &options)
{
    return options.output == output_sink::terminal || options.output == output_sink::pipe;
}

void take_output(program_run *run, std::string_view bytes, instant at)
{
    std::vector<std::string> texts;
    // The lock covers the splitter as well as the lines, because report() reads the splitter's
    // unfinished rest from another thread.
    std::lock_guard<std::mutex> guard(run->lock);
    rtmodes_test::split_lines(&run->splitter, bytes, &texts);
    for (std::string &text : texts) {
        // The terminal's output processing turns "\n" into "\r\n".
        if (run->options.output == output_sink::terminal && !text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // Lines completed by one read share its time. A line that arrives in two pieces gets the
        // time of the read that brought its end.
        run->lines.push_back({at, std::move(text)});
    }
    run->changed.notify_all();
}

void take_errors(program_run *run, std::string_view bytes)
{
    // Errors are kept as raw bytes, without times or splitting, for report() to show as they came.
    std::lock_guard<std::mutex> guard(run->lock);
    run->errors.append(bytes);
    run->changed.notify_all();
}

void mark_output_ended(program_run *run)
{
    std::lock_guard<std::mutex> guard(run->lock);
    // May be set more than once for a run: when stdout ends and again when the reader leaves its
    // loop. wait_until() gives up early once it is set, since no further line can come.
    run->output_ended = true;
    run->changed.notify_all();
}

// Reads what `fd` has. Result: false once it has nothing more to give. On a
// Linux pty master a read after the last slave descriptor closed fails with
// EIO: that is the end of the output, not an error.
bool drain_once(int fd, program_run *run, bool is_output)
{
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // The time is taken before run->lock is asked for, so that a wait for the lock does not make
    // the lines look late.
    const instant at = realtime_now();
    if (n > 0) {
        const std::string_view bytes(buffer, static_cast<size_t>(n));
        if (is_output) {
            take_output(run, bytes, at);
        } else {
            take_errors(run, bytes);
        }
        return true;
    }
    // An interrupted read or one that found nothing keeps the stream open. A result of 0 or
    // another error ends it.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Lets the reader go on: the descriptors are in place, or there are none.
void release_reader(program_run *run)
{
    const std::lock_guard<std::mutex> guard(run->lock);
    // Set under the lock, so the reader cannot miss the wake-up between testing the flag and going
    // to sleep. The lock also makes the descriptors that launch() stored beforehand visible to the
    // reader.
    run->reader_go = true;
    run->changed.notify_all();
}

// Runs as the run's own thread in three steps: it prepares itself and sets reader_ready, waits for
// reader_go, then polls until both streams have ended or a stop byte comes. launch() starts the
// program between the first two steps.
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
    // These fields may be read only after reader_go, since launch() fills them in while this
    // thread waits. A stdout pipe goes before the terminal.
    const int output = run->output_pipe >= 0 ? run->output_pipe : run->terminal;
    // The terminal can be open although stdout goes elsewhere. Without the check on the options
    // the reader would then take the terminal for stdout.
    bool output_open = output_is_read(run->options) && output >= 0;
    bool errors_open = run->error_pipe >= 0;
    if (!output_open) {
        mark_output_ended(run);
    }
    while (output_open || errors_open) {
        // poll() skips an entry whose descriptor is negative and gives it no events, so an ended
        // stream keeps its place and the indexes below stay valid.
        pollfd fds[3] = {
            {.fd = output_open ? output : -1, .events = POLLIN, .revents = 0},
            {.fd = errors_open ? run->error_pipe : -1, .events = POLLIN, .revents = 0},
            {.fd = run->stop_pipe[0], .events = POLLIN, .revents = 0},
        };
        if (poll(fds, 3, -1) <= 0) {
            continue;
        }
        // The stop byte is looked at before the streams, so a stop leaves whatever they still hold
        // unread. A test that needs all of the output waits with wait_for_output_end() first.
        if (fds[2].revents != 0) {
            break;
        }
        // Any event leads to a read, a hang-up included: the read returns what is left, and a
        // later one reports the end.
        if (fds[0].revents != 0 && !drain_once(output, run, true)) {
            output_open = false;
            mark_output_ended(run);
        }
        if (fds[1].revents != 0 && !drain_once(run->error_pipe, run, false)) {
            errors_open = false;
        }
    }
    mark_output_ended(run);
    const std::lock_guard<std::mutex> guard(run->lock);
    // Comes later than output_ended may: it also means that stderr has ended or the reader was
    // stopped.
    run->reader_done = true;
    run->changed.notify_all();
}

bool copy_executable(program_run *run, std::string *path, std::string *why)
{
    char folder[] = "/tmp/rtmodes-e2e-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        *why = failed_call("mkdtemp");
        return false;
    }
    // Recorded before the copy is made, so that end_program() removes the folder even when a later
    // step fails.
    run->private_dir = folder;
    const std::string copy = run->private_dir + "/rtmodes";
    std::error_code error;
    std::filesystem::copy_file(program_path(), copy, error);
    // mkdtemp() gives the folder mode 0700, which would keep the unprivileged user from reaching
    // the copy. Mode 0755 lets other users enter the folder and execute the file.
    if (error || chmod(folder, 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
        *why = "cannot copy the executable to " + copy;
        return false;
    }
    *path = copy;
    return true;
}

// The CPUs this process could use when the driver first looked, before any
// thread of it was kept off a program's CPU.
const cpu_set_t &usable_cpus()
{
    // Initialised once, by the first caller, and kept from then on. If the query fails the set
    // stays empty, and choose_program_cpu() then finds too few CPUs.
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
    // With one CPU only, keep_off_program_cpu() would have none left for the reader.
    if (cpus.size() < 2) {
        return -1;
    }
    std::random_device random;
    // The distribution includes both bounds, hence the minus one: with CPUs 0, 2, 4 and 6 usable
    // it draws an index from 0 to 3, and index 2 gives CPU 4.
    return cpus[std::uniform_int_distribution<size_t>(0, cpus.size() - 1)(random)];
}

// The descriptors of this process that the program's streams are made of,
// each closed once the program has its own; -1 where there is none.
struct stream_ends {
    int input_read = -1;   // stdin's pipe read end, or its file or directory
    int input_write = -1;  // stdin's pipe write end, kept by the run
    int output_read = -1;  // stdout's pipe read end, kept by the run
    int output_write = -1; // stdout's pipe write end or file
    int errors_read = -1;  // stderr's pipe read end, kept by the run
    // stderr's pipe write end, closed by launch() once the spawn has returned.
    int errors_write = -1;
};

// Serves the path where opening failed. After a spawn, launch() closes the program's ends itself
// and moves the others into the run.
void close_ends(stream_ends *ends)
{
    for (int *fd : {&ends->input_read, &ends->input_write, &ends->output_read, &ends->output_write,
                    &ends->errors_read, &ends->errors_write}) {
        close_fd(fd);
    }
}

// Opens what `options` asks for and fills in the streams of `request`.
// Result: true, or false with the reason in *why (what was opened stays in
// *ends, for close_ends).
bool open_streams(const launch_options &options, stream_ends *ends,
                  rtmodes_test::spawn_request *request, std::string *why)
{
    using rtmodes_test::stream_kind;
    int pair[2] = {-1, -1};
    if (!rtmodes_test::make_pipe(pair)) {
        *why = failed_call("pipe2");
        return false;
    }
    ends->errors_read = pair[0];
    ends->errors_write = pair[1];
    // stderr goes to a pipe whatever the options say, so that clean_output() and report() can show
    // what the program wrote there.
    request->errors = {stream_kind::descriptor, ends->errors_write, false};

    request->input = {stream_kind::descriptor, -1, options.input_nonblocking};
    switch (options.input) {
    case input_source::terminal:
        request->input.kind = stream_kind::terminal;
        break;
    case input_source::pipe:
        if (!rtmodes_test::make_pipe(pair)) {
            *why = failed_call("pipe2");
            return false;
        }
        ends->input_read = pair[0];
        ends->input_write = pair[1];
        break;
    case input_source::file:
        ends->input_read = rtmodes_test::file_holding(options.file_content);
        break;
    case input_source::directory:
        // A directory opens for reading, but each read() on it fails with EISDIR, which gives the
        // program a stdin that is open and yet unreadable.
        ends->input_read = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        break;
    case input_source::closed:
        request->input.kind = stream_kind::closed;
        break;
    }
    request->input.fd = ends->input_read;
    // Catches a failed open of the file or the directory above. The terminal and closed kinds have
    // no descriptor here and pass with -1.
    if (request->input.kind == stream_kind::descriptor && ends->input_read < 0) {
        *why = failed_call("making stdin");
        return false;
    }

    request->output = {stream_kind::descriptor, -1, false};
    switch (options.output) {
    case output_sink::terminal:
        request->output.kind = stream_kind::terminal;
        break;
    case output_sink::pipe:
    case output_sink::widowed_pipe:
        if (!rtmodes_test::make_pipe(pair)) {
            *why = failed_call("pipe2");
            return false;
        }
        ends->output_read = pair[0];
        ends->output_write = pair[1];
        // With the only read end closed before the program starts, its writes to stdout raise
        // SIGPIPE, or fail with EPIPE where that signal is ignored.
        if (options.output == output_sink::widowed_pipe) {
            close_fd(&ends->output_read);
        }
        break;
    case output_sink::path:
        ends->output_write =
            open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        break;
    case output_sink::descriptor:
        // The caller's descriptor stays out of *ends, so launch() does not close it.
        request->output.fd = options.output_fd;
        break;
    case output_sink::closed:
        request->output.kind = stream_kind::closed;
        break;
    }
    if (ends->output_write >= 0) {
        request->output.fd = ends->output_write;
    }
    if (request->output.kind == stream_kind::descriptor && request->output.fd < 0) {
        *why = failed_call("making stdout");
        return false;
    }
    return true;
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
        // sigabbrev_np() leaves out the prefix, so signal 9 reads "ended by signal 9 (SIGKILL)".
        text << "ended by signal " << WTERMSIG(run->status) << " (SIG"
             << sigabbrev_np(WTERMSIG(run->status)) << ")"
             << (run->killed_by_driver ? ", sent by the driver at the end of the test" : "");
    } else {
        text << "status " << run->status;
    }
    // A negative time counts as not measured. wait_for_exit() sets it; end_program() reaps without
    // doing so.
    if (run->exit_time.count() >= 0) {
        text << ", " << std::chrono::duration<double, std::milli>(run->exit_time).count()
             << " ms after the moment the test gave";
    }
    return text.str();
}

std::mutex live_lock;
// Holds plain pointers that the runs' constructors add and destructors remove. live_runs() hands
// out a copy, whose pointers hold only as long as the runs themselves.
std::vector<program_run *> live; // guarded by live_lock

} // namespace

program_run::program_run()
{
    const std::lock_guard<std::mutex> guard(live_lock);
    live.push_back(this);
}

program_run::~program_run()
{
    // The run is ended before live_lock is taken, so the wait for the program and the reader does
    // not block other users of the list.
    end_program(this);
    const std::lock_guard<std::mutex> guard(live_lock);
    std::erase(live, this);
}

std::vector<program_run *> live_runs()
{
    const std::lock_guard<std::mutex> guard(live_lock);
    return live;
}

std::string program_path()
{
    const char *chosen = std::getenv("RTMODES_TEST_EXE");
    // An empty variable counts as unset, and the built-in RTMODES_EXE is used.
    return chosen != nullptr && *chosen != '\0' ? chosen : RTMODES_EXE;
}

bool launch(program_run *run, const launch_options &options, std::string *why)
{
    run->options = options;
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
    rtmodes_test::spawn_request request;
    request.command = {path};
    request.command.insert(request.command.end(), options.arguments.begin(),
                           options.arguments.end());
    request.prefix = options.prefix;
    // A prefix such as stdbuf preloads a library of its own.
    request.environment = rtmodes_test::child_environment(!options.prefix.empty());
    request.ignore_broken_pipe = options.ignore_broken_pipe;
    request.ignore_hangup = options.ignore_hangup;
    request.file_size_limit = options.file_size_limit;
    request.cpu = run->cpu;
    request.unprivileged = options.unprivileged;

    stream_ends ends;
    if (!rtmodes_test::make_pipe(run->stop_pipe) || !open_streams(options, &ends, &request, why)) {
        if (why->empty()) {
            *why = failed_call("pipe2");
        }
        close_ends(&ends);
        return false;
    }
    run->reader = std::thread(read_output, run);
    {
        std::unique_lock<std::mutex> guard(run->lock);
        run->changed.wait(guard, [&] { return run->reader_ready; });
    }
    run->launched_at = realtime_now();
    rtmodes_test::spawned_child child;
    const bool started = rtmodes_test::spawn(request, &child, why);
    close_fd(&ends.input_read);
    close_fd(&ends.output_write);
    close_fd(&ends.errors_write);
    run->input_pipe = std::exchange(ends.input_write, -1);
    run->output_pipe = std::exchange(ends.output_read, -1);
    run->error_pipe = std::exchange(ends.errors_read, -1);
    run->terminal = child.terminal;
    run->pid = child.pid;
    if (run->terminal >= 0) {
        set_terminal_mode(run, terminal_mode::line);
    }
    release_reader(run);
    if (!started) {
        end_program(run);
    }
    return started;
}

void set_terminal_mode(program_run *run, terminal_mode mode)
{
    termios settings{};
    tcgetattr(run->terminal, &settings);
    if (mode == terminal_mode::raw) {
        cfmakeraw(&settings);
        // A read returns as soon as one byte is there and waits without limit for it.
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
    } else {
        // Sets each flag explicitly instead of trusting the present state, because raw mode may
        // have cleared them. With IXON off, Ctrl-S and Ctrl-Q pass as ordinary bytes.
        settings.c_iflag |= ICRNL;
        settings.c_iflag &= ~static_cast<tcflag_t>(ISTRIP | INLCR | IGNCR | IXON);
        settings.c_oflag |= OPOST | ONLCR;
        settings.c_lflag |= ICANON | ISIG | IEXTEN;
    }
    // With echo on, typed bytes would come back through the terminal among the program's lines and
    // count as foreign text. ECHONL has to go too, as it echoes newlines in line mode even without
    // ECHO.
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Applied through the master; on Linux it sets the slave's line discipline.
    tcsetattr(run->terminal, TCSANOW, &settings);
}

// Leaves line mode but, unlike raw mode, keeps signals and output processing as they are. `time`
// counts tenths of a second: with min 0 and time 5 a read gives up after half a second with no
// bytes, and with 0 and 0 it returns at once.
void set_read_timing(program_run *run, unsigned char min, unsigned char time)
{
    termios settings{};
    tcgetattr(run->terminal, &settings);
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    settings.c_cc[VMIN] = min;
    settings.c_cc[VTIME] = time;
    tcsetattr(run->terminal, TCSANOW, &settings);
}

void enable_flow_control(program_run *run)
{
    termios settings{};
    tcgetattr(run->terminal, &settings);
    settings.c_iflag |= IXON;
    // Without IXANY only the start character (normally Ctrl-Q) resumes output stopped by Ctrl-S;
    // other typed bytes leave it stopped. A later set_terminal_mode() switches flow control off
    // again in either mode.
    settings.c_iflag &= ~static_cast<tcflag_t>(IXANY);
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
    // Starts from all usable CPUs, not from the thread's present set, so a call for a second run
    // gives back the CPU that a first one took away.
    cpu_set_t others = usable_cpus();
    CPU_CLR(run->cpu, &others);
    pthread_setaffinity_np(pthread_self(), sizeof others, &others);
}

namespace {

// Ends the reader at once, wherever it stands, and waits for it.
void stop_reader(program_run *run)
{
    if (run->stop_pipe[1] >= 0) {
        const char stop = 1;
        static_cast<void>(write(run->stop_pipe[1], &stop, 1));
    }
    // Comes after the stop byte: a reader still waiting for reader_go then finds the byte at its
    // first poll and leaves.
    release_reader(run);
    // No longer true after a join, so hang_up() followed by end_program() joins once.
    if (run->reader.joinable()) {
        run->reader.join();
    }
}

} // namespace

void hang_up(program_run *run)
{
    // The reader polls this descriptor, so it has to be gone before the close. From here on
    // neither stdout nor stderr is read.
    stop_reader(run);
    close_fd(&run->terminal);
}

instant type(program_run *run, std::string_view bytes)
{
    const int fd = run->options.input == input_source::pipe ? run->input_pipe : run->terminal;
    // Taken before the first write, so whatever the bytes bring about comes after it.
    const instant at = realtime_now();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Errors other than an interruption end the typing silently; the caller learns of them
        // only from what the program does or fails to do.
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return at;
}

void close_input(program_run *run)
{
    // The run holds the write end of a piped stdin, so closing it gives the program an end of file
    // after the bytes already typed.
    close_fd(&run->input_pipe);
}

void send_signal(program_run *run, int signal)
{
    // Once the program is reaped the kernel may give its id to another process, which must not get
    // the signal.
    if (run->pid > 0 && !run->reaped) {
        kill(run->pid, signal);
    }
}

std::vector<output_line> snapshot(program_run *run)
{
    std::lock_guard<std::mutex> guard(run->lock);
    return run->lines;
}

// Calls `done` with run->lock held, so `done` must not call snapshot() or anything else that takes
// that lock: the thread would block itself.
bool wait_until(program_run *run, std::chrono::milliseconds timeout,
                const std::function<bool(const std::vector<output_line> &)> &done)
{
    std::unique_lock<std::mutex> guard(run->lock);
    run->changed.wait_for(guard, timeout, [&] { return done(run->lines) || run->output_ended; });
    // Asked again because the wait also ends at the timeout and at the end of the output, and the
    // last lines may still have met the condition.
    return done(run->lines);
}

void wait_for_output_end(program_run *run, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(run->lock);
    // Returns nothing, so a timeout looks the same to the caller as a finished reader.
    run->changed.wait_for(guard, timeout, [&] { return run->reader_done; });
}

bool wait_for_task_line(program_run *run, int id, instant after, std::chrono::milliseconds timeout,
                        output_line *found)
{
    // Each wake-up searches the lines from the start, so *found gets the earliest recorded match.
    // A line exactly at `after` does not count, and on a timeout *found stays untouched.
    return wait_until(run, timeout, [&](const std::vector<output_line> &lines) {
        for (const output_line &line : lines) {
            int line_id = -1;
            if (line.at > after && parse_task_line(line.text, &line_id) && line_id == id) {
                *found = line;
                return true;
            }
        }
        return false;
    });
}

bool wait_for_exit(program_run *run, instant since, std::chrono::milliseconds timeout)
{
    if (run->reaped) {
        return true;
    }
    // waitpid() takes 0 and negative ids as groups of children or any child, and could reap a
    // process that belongs to another run.
    if (run->pid <= 0) {
        return false;
    }
    // The steady clock keeps the deadline unaffected by changes of the system time. reaped_at uses
    // the real-time clock, as the line times do, so that they can be compared.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the deadline is looked at, so even a timeout of zero makes one attempt.
        const pid_t ended = waitpid(run->pid, &run->status, WNOHANG);
        if (ended == run->pid) {
            run->reaped = true;
            run->reaped_at = realtime_now();
            run->exit_time = run->reaped_at - since;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Fine enough that a test which runs the program by the thousand
        // loses little to the wait.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void end_program(program_run *run)
{
    if (run->pid > 0 && !run->reaped) {
        run->killed_by_driver = true;
        kill(run->pid, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait has no time limit. It also removes the
        // zombie.
        if (waitpid(run->pid, &run->status, 0) == run->pid) {
            run->reaped = true;
            run->reaped_at = realtime_now();
        }
    }
    // The reader uses the descriptors closed below, so it is joined first.
    stop_reader(run);
    close_fd(&run->terminal);
    close_fd(&run->input_pipe);
    close_fd(&run->error_pipe);
    close_fd(&run->output_pipe);
    close_fd(&run->stop_pipe[0]);
    close_fd(&run->stop_pipe[1]);
    if (!run->private_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(run->private_dir, ignored);
        // Cleared so that a second call, such as the destructor's after a failed launch, has no
        // folder left to remove.
        run->private_dir.clear();
    }
}

std::string report(program_run *run)
{
    // snapshot() takes and releases run->lock itself, so it has to stay outside the guarded block
    // below.
    const std::vector<output_line> lines = snapshot(run);
    std::string errors;
    std::string partial;
    {
        std::lock_guard<std::mutex> guard(run->lock);
        errors = run->errors;
        partial = run->splitter.partial;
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
    // The id serves as the index into TASKS. at() throws for an id outside the table, and a
    // negative one becomes a huge index and throws too.
    return std::chrono::microseconds(rtmodes_facts::TASKS.at(static_cast<size_t>(id)).period_us);
}

bool parse_task_line(std::string_view text, int *id)
{
    // The line has one exact form per task: no blanks, signs or zeros to spare.
    const auto *found = std::find_if(
        rtmodes_facts::TASKS.begin(), rtmodes_facts::TASKS.end(), [&](const auto &task) {
            // Builds each task's one valid line and compares the whole text, so a right id with a
            // wrong period is no match either. *id is written only on a match.
            return text == rtmodes_facts::task_line(task.id, task.period_us);
        });
    if (found == rtmodes_facts::TASKS.end()) {
        return false;
    }
    *id = found->id;
    return true;
}

std::vector<std::string> foreign_lines(const std::vector<output_line> &lines)
{
    std::vector<std::string> foreign;
    for (const output_line &line : lines) {
        int id = -1;
        // An empty line matches no task either and is listed as foreign.
        if (!parse_task_line(line.text, &id)) {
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
        int line_id = -1;
        // The span includes `from` and leaves out `to`, so a line on the border of two adjoining
        // spans counts in the later one only.
        if (line.at >= from && line.at < to && parse_task_line(line.text, &line_id) &&
            line_id == id) {
            times.push_back(line.at);
        }
    }
    return times;
}

} // namespace e2e
