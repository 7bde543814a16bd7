// SPDX-License-Identifier: MIT
// Test driver for the end-to-end suite: runs the real rtmodes executable
// with the standard input and output a test asks for (a pseudo-terminal by
// default), types at it, and timestamps every line it prints.
//
// Times are CLOCK_REALTIME, the clock on which the program keeps its grids,
// as nanoseconds since the epoch, read by a reader thread that runs at
// SCHED_FIFO priority 30 (above every thread of the program) where the right
// exists, so a line's timestamp is not late behind the program's own work.
#pragma once

#include "spawn.h"
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace e2e {

using instant = std::chrono::nanoseconds; // CLOCK_REALTIME, since the epoch

// Why a test of the order in which the program's threads run on one CPU is
// skipped under an emulator.
inline constexpr const char *EMULATED_SCHEDULING_REASON =
    "under an emulator (qemu-user) the program's threads also share the emulator's own locks "
    "and pauses, so a thread of lower priority can hold up one above it: the order in which "
    "they run is not the program's alone there";

// Where the program's stdin comes from.
enum class input_source {
    terminal,  // the pseudo-terminal, also its controlling terminal
    pipe,      // a pipe whose write end the test holds
    file,      // a regular file holding launch_options::file_content
    directory, // a directory: every read of it fails (EISDIR), a read error
    closed,    // no descriptor at all, as `<&-` leaves it
};

// Where the program's stdout goes. Its stderr is always a pipe of its own,
// which the reader reads.
enum class output_sink {
    terminal,     // the pseudo-terminal: stdio line-buffers it
    pipe,         // a pipe that the reader reads: stdio buffers it in blocks
    path,         // launch_options::output_path opened as `> path` does (a file, /dev/full)
    descriptor,   // launch_options::output_fd, a descriptor that the test keeps
    closed,       // no descriptor at all, as `>&-` leaves it
    widowed_pipe, // a pipe whose reader has gone before the start: every write fails
};

// How the terminal passes typed bytes on. Echo is off in both.
enum class terminal_mode {
    line, // canonical: a line reaches the program on Enter; Ctrl-D is end of file
    raw,  // every byte at once, with no special characters and no translation
};

struct launch_options {
    input_source input = input_source::terminal;
    std::string file_content; // stdin's bytes for input_source::file
    // O_NONBLOCK on stdin's open file description before the program starts,
    // as a parent may leave it. The terminal is one description for every
    // stream that is the terminal, so its stdout is then non-blocking too.
    bool input_nonblocking = false;
    output_sink output = output_sink::terminal;
    std::string output_path; // for output_sink::path
    int output_fd = -1;      // for output_sink::descriptor; the test closes it
    // Words put before the program, naming a program of this machine that
    // runs it, such as {"/usr/bin/stdbuf", "-oL"}.
    std::vector<std::string> prefix;
    std::vector<std::string> arguments; // passed after argv[0]
    // Run as user and group 65534 with no capabilities and an rtprio limit of
    // 0, from a world-readable copy of the executable. Needs root.
    bool unprivileged = false;
    // Pin the program to one CPU of those this process may use, and the
    // reader to the others: the program's threads then compete for one CPU
    // and never with the reader. Needs two usable CPUs (two_cpus_usable).
    bool one_cpu = false;
    // Start the program with SIGHUP ignored, so that it outlives a hang-up.
    bool ignore_hangup = false;
    // Start the program with SIGPIPE ignored, as a parent that ignores it
    // leaves it, so that a write to a pipe without a reader fails with EPIPE.
    bool ignore_broken_pipe = false;
    // Start the program under this file-size limit in bytes, with SIGXFSZ
    // ignored (spawn_request::file_size_limit); 0 for none.
    long file_size_limit = 0;
};

struct output_line {
    instant at{};     // when the reader received the line's last byte
    std::string text; // without the line end
};

// One running program and everything seen of it. Not copyable: the reader
// thread holds its address. The destructor ends the program (SIGKILL) if it
// is still there, so no path of a test leaves it behind.
struct program_run {
    pid_t pid = -1;
    int terminal = -1;           // pseudo-terminal master, when a stream is the terminal
    int input_pipe = -1;         // write end of stdin for input_source::pipe
    int error_pipe = -1;         // read end of the program's stderr
    int output_pipe = -1;        // read end of stdout for output_sink::pipe
    int stop_pipe[2] = {-1, -1}; // a byte on it ends the reader at once
    launch_options options;
    std::string private_dir; // folder of the executable's copy, removed at the end
    instant launched_at{};
    int cpu = -1; // the program's one CPU under launch_options::one_cpu

    std::thread reader;
    std::mutex lock; // guards the fields below
    std::condition_variable changed;
    std::vector<output_line> lines;
    rtmodes_test::line_splitter splitter; // the bytes after the last line end
    std::string errors;                   // everything written to stderr
    bool output_ended = false; // the reader has seen the end of stdout, or does not read it
    bool reader_done = false;  // the reader has seen the end of all it reads, or was stopped
    bool reader_ready = false; // the reader has asked for its priority
    bool reader_go = false;    // the descriptors are set, or the launch failed

    bool reaped = false;
    int status = 0;                         // waitpid status once reaped
    instant reaped_at{};                    // when wait_for_exit reaped it
    std::chrono::nanoseconds exit_time{-1}; // from the moment given to wait_for_exit
    bool killed_by_driver = false;          // the SIGKILL of end_program ended it

    program_run();
    program_run(const program_run &) = delete;
    program_run &operator=(const program_run &) = delete;
    ~program_run();
};

// Every program_run alive in this process, oldest first, so that a failing
// test can show what each of its runs did.
std::vector<program_run *> live_runs();

// The executable under test: RTMODES_TEST_EXE when set (an installed copy,
// say), else the one of this build tree.
std::string program_path();

// Starts the executable (the build tree's, or the one that RTMODES_TEST_EXE
// names) under `options`, with echo off and the terminal in line mode.
// Result: true when it runs; false with the reason in *why.
bool launch(program_run *run, const launch_options &options, std::string *why);

// Switches the terminal's input handling; echo stays off. Bytes already
// typed are not affected.
void set_terminal_mode(program_run *run, terminal_mode mode);

// Switches the terminal to non-canonical input with termios MIN `min` and
// TIME `time` (tenths of a second), as `stty -icanon min M time T` does;
// echo stays off. A read already waiting keeps the settings it began with
// until it returns.
void set_read_timing(program_run *run, unsigned char min, unsigned char time);

// Turns the terminal's output flow control on, as a user's terminal has it:
// Ctrl-S (STOP_OUTPUT) stops the output, Ctrl-Q (START_OUTPUT) lets it go
// on. While it is stopped a write to the terminal blocks, as one to a full
// pipe does, or fails with EAGAIN where the terminal is non-blocking.
void enable_flow_control(program_run *run);
inline constexpr std::string_view STOP_OUTPUT = "\x13";
inline constexpr std::string_view START_OUTPUT = "\x11";

// Whether this process may run on at least two CPUs, as
// launch_options::one_cpu needs.
bool two_cpus_usable();

// Keeps the calling thread, and the threads it creates from now on, off the
// program's one CPU (launch_options::one_cpu); no effect without it.
void keep_off_program_cpu(const program_run *run);

// Hangs the terminal up as a terminal emulator that goes away does: stops
// the reader and closes the master side. The kernel then hangs up the
// program's terminal and sends it SIGHUP. Lines read before stay in `lines`.
void hang_up(program_run *run);

// Writes `bytes` to the program's stdin (the terminal or the pipe).
// Result: the time just before the write.
instant type(program_run *run, std::string_view bytes);

// Closes the write end of a piped stdin, so the program reads end of file.
void close_input(program_run *run);

// Sends `signal` to the program, if it has not been reaped yet.
void send_signal(program_run *run, int signal);

// A copy of every complete line received so far.
std::vector<output_line> snapshot(program_run *run);

// Waits until `done` holds for the lines received so far, the output ends,
// or `timeout` passes. Result: whether `done` held.
bool wait_until(program_run *run, std::chrono::milliseconds timeout,
                const std::function<bool(const std::vector<output_line> &)> &done);

// Waits up to `timeout` for the reader to see the end of everything it
// reads (the program's stdout when it reads it, and its stderr): once the
// program has ended, every byte it wrote there is in the run.
void wait_for_output_end(program_run *run, std::chrono::milliseconds timeout);

// Waits for the first line of task `id` received after `after`.
// Result: true with the line in *found, or false after `timeout`.
bool wait_for_task_line(program_run *run, int id, instant after, std::chrono::milliseconds timeout,
                        output_line *found);

// Waits up to `timeout` for the program to end and reaps it; the time from
// `since` to the reaping is kept in exit_time. Result: whether it ended.
bool wait_for_exit(program_run *run, instant since, std::chrono::milliseconds timeout);

// Ends the program by SIGKILL if it still runs, reaps it, stops the reader
// and releases everything. Safe to call more than once.
void end_program(program_run *run);

// What the run showed that a test may need to see on failure: lines that are
// not task lines, stderr, the exit status and how long the exit took.
std::string report(program_run *run);

// ---- Reading the output -------------------------------------------------

// The period the program gives task `id`: its row of the tests' mirror of
// the program's facts.
std::chrono::nanoseconds period_of(int id);

// Parses a task's line (rtmodes_facts::task_line) exactly. Result: whether
// `text` is such a line of a task of the mirror, with that task's own period;
// then *id holds the task's id.
bool parse_task_line(std::string_view text, int *id);

// The texts of all lines that are not well-formed task lines.
std::vector<std::string> foreign_lines(const std::vector<output_line> &lines);

// Arrival times of the lines of task `id` in [from, to).
std::vector<instant> times_of(const std::vector<output_line> &lines, int id,
                              instant from = instant::min(), instant to = instant::max());

} // namespace e2e
