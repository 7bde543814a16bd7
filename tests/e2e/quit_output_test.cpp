// SPDX-License-Identifier: MIT
// The output up to the very end: whatever a task is doing when "q" comes,
// every line that reaches the reader is whole and written once, and the
// program still ends with status 0.

#include "checks.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// ---- Judging a whole output ----------------------------------------------

// What came out of one run, split at its line ends.
struct whole_output {
    std::vector<std::string> lines; // without the line ends
    std::string unfinished;         // bytes after the last line end
};

whole_output split_lines(std::string_view bytes)
{
    whole_output out;
    size_t start = 0;
    for (size_t end = bytes.find('\n'); end != std::string_view::npos;
         end = bytes.find('\n', start)) {
        out.lines.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    out.unfinished = bytes.substr(start);
    return out;
}

// The most lines that task `id` can print in a process that lived at most
// `lifetime`: its grid starts no earlier than the process, and it has one
// activation at its start and one per whole period after it.
size_t most_lines(int id, std::chrono::nanoseconds lifetime)
{
    return static_cast<size_t>(lifetime / period_of(id)) + 1;
}

// Every line is a whole task line, none is left unfinished, and no task
// printed more lines than its grid had activations in `lifetime`: a line
// written twice shows as one too many.
testing::AssertionResult whole_and_once(const whole_output &out, std::chrono::nanoseconds lifetime)
{
    std::ostringstream faults;
    if (!out.unfinished.empty()) {
        faults << "\n  output ends inside a line: \"" << out.unfinished << "\"";
    }
    std::map<int, size_t> count;
    for (const std::string &text : out.lines) {
        task_line parsed{};
        if (parse_task_line(text, &parsed)) {
            ++count[parsed.id];
        } else {
            faults << "\n  not a task line: \"" << text << "\"";
        }
    }
    for (const auto &[id, lines] : count) {
        if (lines > most_lines(id, lifetime)) {
            faults << "\n  task " << id << " printed " << lines << " lines; in " << in_ms(lifetime)
                   << " ms its grid has at most " << most_lines(id, lifetime);
        }
    }
    if (faults.str().empty()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << faults.str();
}

// The driver keeps lines with their arrival times; only the text counts here.
whole_output texts_of(program_run *run)
{
    whole_output out;
    for (const output_line &line : snapshot(run)) {
        out.lines.push_back(line.text);
    }
    const std::lock_guard<std::mutex> guard(run->lock);
    out.unfinished = run->partial_line;
    return out;
}

// ---- Running the program by hand -------------------------------------------

// The first program on PATH named `name`; "" when there is none.
std::string find_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream folders(path == nullptr ? "" : path);
    for (std::string folder; std::getline(folders, folder, ':');) {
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

// The program's command line, behind the emulator under a cross build.
std::vector<std::string> program_command()
{
    std::vector<std::string> command = emulator_command();
    command.push_back(program_path());
    return command;
}

// The ELF class and machine of an executable (bytes 4 and 18 to 19 of its
// header): which libraries its loader can take. "" when it cannot be read.
std::string elf_kind(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    char header[20] = {};
    if (!file.read(header, sizeof header) || std::string(header + 1, 3) != "ELF") {
        return "";
    }
    return {header[4], header[18], header[19]};
}

// The program's command line under `stdbuf -oL`, which makes stdout
// line-buffered before main runs. Result: false, with the reason in *why,
// when stdbuf is not there or cannot reach the program: it preloads a
// library built like itself, which a program of another architecture (i386
// on amd64, or one run under an emulator) cannot load.
bool line_buffered_command(std::vector<std::string> *command, std::string *why)
{
    const std::string stdbuf = find_on_path("stdbuf");
    if (stdbuf.empty()) {
        *why = "stdbuf (Debian package coreutils) is not on PATH";
        return false;
    }
    if (!emulator_command().empty() || elf_kind(stdbuf) != elf_kind(program_path())) {
        *why = "stdbuf preloads a library built for another architecture than the program's, "
               "which the program cannot load";
        return false;
    }
    *command = {stdbuf, "-oL", program_path()};
    return true;
}

// Under an emulator /proc shows the emulator's calls, not the program's, so
// the tests cannot see a task blocked in its write.
constexpr const char *CALLS_NOT_SHOWN =
    "under the emulator /proc shows the host's calls, so a task blocked in write cannot be seen";

// The environment of the program under program_command(line_buffered).
// stdbuf preloads a library of its own, ahead of AddressSanitizer's runtime,
// which the runtime refuses unless told that the order is meant.
std::vector<std::string> program_environment(bool line_buffered)
{
    std::vector<std::string> variables = e2e::program_environment();
#if defined(__SANITIZE_ADDRESS__)
    if (line_buffered) {
        const auto options =
            std::find_if(variables.begin(), variables.end(),
                         [](const std::string &v) { return v.starts_with("ASAN_OPTIONS="); });
        if (options == variables.end()) {
            variables.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
        } else {
            *options += ":verify_asan_link_order=0";
        }
    }
#else
    static_cast<void>(line_buffered);
#endif
    return variables;
}

// A program started by spawn(): stdin is a pipe whose write end the test
// holds, stdout what the test gave, stderr a file of the test's.
struct spawned_program {
    pid_t pid = -1;
    instant launched{};
    int input = -1;  // write end of its stdin
    int errors = -1; // its stderr, a memory file
    bool reaped = false;
    int status = 0;
    std::chrono::nanoseconds lifetime{}; // from launch to reaping

    spawned_program() = default;
    spawned_program(const spawned_program &) = delete;
    spawned_program &operator=(const spawned_program &) = delete;
    ~spawned_program()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        for (const int fd : {input, errors}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

[[noreturn]] void become(pid_t parent, int input, int output, int errors, char *const argv[],
                         char *const envp[])
{
    // No program outlives its test, even one killed by its timeout.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(127);
    }
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);
    execve(argv[0], argv, envp);
    _exit(127);
}

// Starts `command` with `environment` and stdout on `output` (a descriptor
// this process keeps). Result: true when it was started; false with the
// reason in *why.
bool spawn(const std::vector<std::string> &command, const std::vector<std::string> &environment,
           int output, spawned_program *program, std::string *why)
{
    int input[2] = {-1, -1};
    program->errors = memfd_create("rtmodes-stderr", MFD_CLOEXEC);
    if (program->errors < 0 || pipe2(input, O_CLOEXEC) != 0) {
        *why = "cannot make the program's stdin and stderr";
        return false;
    }
    std::vector<std::string> words = command;
    std::vector<std::string> variables = environment;
    std::vector<char *> argv;
    std::vector<char *> envp;
    argv.reserve(words.size() + 1);
    envp.reserve(variables.size() + 1);
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    for (std::string &variable : variables) {
        envp.push_back(variable.data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    program->launched = now();
    program->pid = fork();
    if (program->pid == 0) {
        become(parent, input[0], output, program->errors, argv.data(), envp.data());
    }
    close(input[0]);
    program->input = input[1];
    if (program->pid < 0) {
        *why = "fork failed";
        return false;
    }
    return true;
}

// Sends the program `bytes` on its stdin and closes it.
void send_and_close(spawned_program *program, std::string_view bytes)
{
    static_cast<void>(write(program->input, bytes.data(), bytes.size()));
    close(program->input);
    program->input = -1;
}

// Waits up to `limit` for the program to end and reaps it; kills it if it is
// still there by then. Result: whether it ended by itself.
bool reap_within(spawned_program *program, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    for (;;) {
        if (waitpid(program->pid, &program->status, WNOHANG) == program->pid) {
            ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(program->pid, SIGKILL);
            waitpid(program->pid, &program->status, 0);
            break;
        }
        std::this_thread::sleep_for(100us);
    }
    program->reaped = true;
    program->lifetime = now() - program->launched;
    return ended;
}

std::string read_from_start(int fd)
{
    lseek(fd, 0, SEEK_SET);
    return rtmodes_test::read_all(fd);
}

// The exit status, stderr and output of an ended program, judged as
// whole_and_once does.
testing::AssertionResult ended_cleanly(spawned_program *program, const std::string &output)
{
    const std::string errors = read_from_start(program->errors);
    testing::AssertionResult judged = whole_and_once(split_lines(output), program->lifetime);
    if (!WIFEXITED(program->status) || WEXITSTATUS(program->status) != 0) {
        judged = testing::AssertionFailure()
                 << "\n  wait status " << program->status << judged.message();
    }
    if (!errors.empty()) {
        judged = testing::AssertionFailure()
                 << "\n  stderr: \"" << errors << "\"" << judged.message();
    }
    return judged;
}

// ---- Quick quits -----------------------------------------------------------

enum class sink {
    file, // a file, truncated for each run as `> o` does: stdio buffers it in blocks
    pipe, // a pipe, read once the program has ended
};

// A file for the quick quits' output, in the working directory, as a user's
// `> o` is; removed when the test ends.
struct output_file {
    std::string path;
    output_file()
    {
        char name[] = "quick-quit-output-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            path = name;
        }
    }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    ~output_file()
    {
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
};

// Runs `command` once with "q" as its whole stdin, as `printf q | rtmodes > o`
// does, its stdout to `file` or to a pipe. Result: true with the program
// reaped and its output in *output; false with the reason in *why.
bool quick_quit(const std::vector<std::string> &command,
                const std::vector<std::string> &environment, const output_file *file,
                spawned_program *program, std::string *output, std::string *why)
{
    int ends[2] = {-1, -1};
    if (file != nullptr) {
        ends[0] = open(file->path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
        ends[1] = dup(ends[0]);
    }
    if (ends[0] < 0 && (file != nullptr || pipe2(ends, O_CLOEXEC) != 0)) {
        *why = "cannot open the program's stdout";
        return false;
    }
    const bool started = spawn(command, environment, ends[1], program, why);
    close(ends[1]);
    bool ended = false;
    if (started) {
        send_and_close(program, "q");
        ended = reap_within(program, start_limit() + exit_limit());
        *output = read_from_start(ends[0]);
        if (!ended) {
            *why = "still running " + std::to_string(in_ms(program->lifetime)) +
                   " ms after its start with \"q\" as its input";
        }
    }
    close(ends[0]);
    return started && ended;
}

struct QuickQuit : named_case {
    bool line_buffered;
    sink to;
    int runs; // enough for a fault to show: see below
};

class QuickQuitTest : public testing::TestWithParam<QuickQuit> {};

// "q" is read at once, while the tasks print their first lines. Exit's
// flush, had it no lock to wait for, met a task inside printf in some 3 runs
// in a thousand, and line-buffered, where every line is a write of its own,
// in some 30: each row runs enough for such a fault to show many times over.
// The budget keeps a slow machine inside the timeout.
constexpr std::chrono::seconds QUICK_QUIT_BUDGET{20};

TEST_P(QuickQuitTest, EveryRunGivesWholeLinesWrittenOnceAndStatusZero)
{
    const QuickQuit &row = GetParam();
    std::vector<std::string> command = program_command();
    std::string why_not;
    if (row.line_buffered && !line_buffered_command(&command, &why_not)) {
        GTEST_SKIP() << why_not;
    }
    const std::vector<std::string> environment = program_environment(row.line_buffered);
    const output_file file;
    ASSERT_TRUE(row.to != sink::file || !file.path.empty()) << "cannot make an output file here";
    const auto stop_at = std::chrono::steady_clock::now() + QUICK_QUIT_BUDGET;
    int runs = 0;
    int faulty = 0;
    std::string first_fault;
    while (runs < row.runs && std::chrono::steady_clock::now() < stop_at) {
        spawned_program program;
        std::string output;
        std::string why;
        ASSERT_TRUE(quick_quit(command, environment, row.to == sink::file ? &file : nullptr,
                               &program, &output, &why))
            << "run " << runs + 1 << ": " << why;
        ++runs;
        const testing::AssertionResult judged = ended_cleanly(&program, output);
        if (!judged && faulty++ == 0) {
            first_fault = "run " + std::to_string(runs) + ":" + judged.message() +
                          "\n  its output:\n" + output;
        }
    }
    RecordProperty("runs", runs);
    EXPECT_EQ(faulty, 0) << faulty << " of " << runs << " quick quits went wrong; the first, "
                         << first_fault;
}

INSTANTIATE_TEST_SUITE_P(QuitOutput, QuickQuitTest,
                         testing::Values(QuickQuit{{"ToAFile"}, false, sink::file, 3000},
                                         QuickQuit{{"ToAPipe"}, false, sink::pipe, 3000},
                                         QuickQuit{{"LineBufferedToAFile"}, true, sink::file, 1000},
                                         QuickQuit{
                                             {"LineBufferedToAPipe"}, true, sink::pipe, 1000}),
                         row_name<QuickQuit>);

// ---- A stalled reader ------------------------------------------------------

// The terminal's flow control, as a user at a terminal has it: Ctrl-S stops
// the output, Ctrl-Q lets it go on. While it is stopped, a write to the
// terminal blocks, as one to a full pipe does.
constexpr std::string_view STOP_OUTPUT = "\x13";
constexpr std::string_view START_OUTPUT = "\x11";

void enable_flow_control(program_run *run)
{
    termios settings{};
    tcgetattr(run->terminal, &settings);
    settings.c_iflag |= IXON;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXANY);
    tcsetattr(run->terminal, TCSANOW, &settings);
}

bool in_call(pid_t pid, pid_t tid, long call)
{
    const rtmodes_test::thread_wait wait = rtmodes_test::wait_of(pid, tid);
    return wait.readable && wait.blocked && wait.call == call;
}

// A task of mode 0 that is blocked writing its line.
bool a_task_blocked_in_write(pid_t pid)
{
    const std::vector<int> ids = tasks_active_in(0);
    return std::any_of(ids.begin(), ids.end(), [&](int id) {
        const pid_t tid = rtmodes_test::thread_named(pid, rtmodes_facts::task_thread_name(id));
        return tid > 0 && in_call(pid, tid, SYS_write);
    });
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

TEST(QuitOutput, QuitWhileTheOutputIsStoppedWaitsForItAndEveryLineIsWholeAndWrittenOnce)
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
        ASSERT_TRUE(rtmodes_test::eventually([&] { return a_task_blocked_in_write(run.pid); },
                                             start_limit()))
            << "no task blocked on the stopped output; " << report(&run);
        type(&run, "q\n");
        ASSERT_TRUE(
            rtmodes_test::eventually([&] { return console_past_input(run.pid); }, console_delay()))
            << "the console did not take the \"q\"; " << report(&run);
        // Output that cannot move holds the end up: the program is still there.
        let_run(MANAGER_PERIOD);
        ASSERT_TRUE(still_running(&run));
        const instant started = type(&run, START_OUTPUT);
        ASSERT_TRUE(wait_for_exit(&run, started, exit_limit()))
            << "still running " << exit_limit().count() << " ms after the output went on; "
            << report(&run);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << report(&run);
        wait_until(&run, exit_limit(), [](const std::vector<output_line> &) { return false; });
        const std::chrono::nanoseconds lifetime = started + run.exit_time - run.launched_at;
        EXPECT_TRUE(whole_and_once(texts_of(&run), lifetime)) << report(&run);
        EXPECT_TRUE(clean_output(&run));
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
        for (const int fd : ends) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

// A pipe as small as the kernel makes one, filled to the brim.
bool fill_pipe(stalled_pipe *pipe, std::string *why)
{
    if (pipe2(pipe->ends, O_CLOEXEC) != 0) {
        *why = "pipe2 failed";
        return false;
    }
    fcntl(pipe->ends[1], F_SETPIPE_SZ, 4096);
    const int flags = fcntl(pipe->ends[1], F_GETFL);
    fcntl(pipe->ends[1], F_SETFL, flags | O_NONBLOCK);
    const std::string line(63, '.');
    for (;;) {
        const std::string chunk = line + "\n";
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

// How long mode 0 takes to print `bytes`: its tasks print 1/0.1 + 1/0.2 +
// 1/0.4 + 1/0.6 lines a second, each as long as task 0's.
std::chrono::milliseconds mode0_time_for(size_t bytes)
{
    double lines_per_second = 0;
    for (const int id : tasks_active_in(0)) {
        lines_per_second += 1.0 / std::chrono::duration<double>(period_of(id)).count();
    }
    const double line_bytes = static_cast<double>(rtmodes_facts::task_line(0, 100000).size() + 1);
    return std::chrono::milliseconds(static_cast<long long>(1000.0 * static_cast<double>(bytes) /
                                                            line_bytes / lines_per_second));
}

// stdout to a pipe is buffered in blocks: a task blocks writing a block that
// ends inside a line, and exit's flush would write that block again.
TEST(QuitOutput, QuitWhileAPipeIsFullWaitsForItsReaderAndEveryLineIsWholeAndWrittenOnce)
{
    if (rtmodes_test::calls_translated()) {
        GTEST_SKIP() << CALLS_NOT_SHOWN;
    }
    stalled_pipe pipe;
    std::string why;
    ASSERT_TRUE(fill_pipe(&pipe, &why)) << why;
    struct stat status {};
    fstat(pipe.ends[1], &status);
    spawned_program program;
    ASSERT_TRUE(spawn(program_command(), program_environment(false), pipe.ends[1], &program, &why))
        << why;
    close(pipe.ends[1]);
    pipe.ends[1] = -1;
    // The first block that stdio writes fills its buffer first.
    const std::chrono::milliseconds block_time =
        mode0_time_for(static_cast<size_t>(status.st_blksize));
    ASSERT_TRUE(rtmodes_test::eventually([&] { return a_task_blocked_in_write(program.pid); },
                                         block_time + block_time / 2 + start_limit()))
        << "no task blocked on the full pipe within " << block_time.count() << " ms and more";
    send_and_close(&program, "q");
    ASSERT_TRUE(
        rtmodes_test::eventually([&] { return console_past_input(program.pid); }, console_delay()))
        << "the console did not take the \"q\"";
    // Output that cannot move holds the end up: the program is still there.
    let_run(MANAGER_PERIOD);
    ASSERT_NE(waitpid(program.pid, &program.status, WNOHANG), program.pid)
        << "rtmodes ended with its output still stalled";
    const std::string bytes = read_until_closed(pipe.ends[0], exit_limit() + block_time);
    EXPECT_TRUE(reap_within(&program, exit_limit())) << "still running once the pipe was read";
    ASSERT_GE(bytes.size(), pipe.filler);
    EXPECT_TRUE(ended_cleanly(&program, bytes.substr(pipe.filler)));
}

} // namespace
