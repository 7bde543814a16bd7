// SPDX-License-Identifier: MIT
// Starting a program from a test: its command, environment and standard
// streams, behind the emulator where the build runs its tests under one,
// and never outliving the test process. Every test that starts a program
// starts it here.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace rtmodes_test {

// Threads that a sanitizer's runtime adds to every process: the suites and
// the programs they start are built with the same sanitizer flags.
#if defined(__SANITIZE_THREAD__)
inline constexpr int SANITIZER_THREADS = 1; // ThreadSanitizer's background thread
#else
inline constexpr int SANITIZER_THREADS = 0;
#endif

// A cross build's tests run under its emulator where the machine is not the
// target, and so must the target programs they start: the environment
// variable RTMODES_TEST_EMULATOR, which CTest sets for a cross build's tests,
// holds the command that runs a target executable here (words separated by
// blanks). Unset or empty, the tests and their programs run natively, as
// they do on the target itself (a guest of its architecture, say).

// The words that run a target executable on this machine, put before its
// path: the emulator's command, else none.
std::vector<std::string> emulator_command();

// Whether the target's programs run under an emulator (qemu-user).
bool under_emulator();

// Threads that the emulator adds to each program it runs: qemu-user adds one
// of its own, under the main thread's name; 0 when none runs.
int emulator_threads();

// The first executable named `name` in a folder of PATH; "" when none is.
std::string find_on_path(const std::string &name);

// The ELF class and machine of an executable (bytes 4 and 18 to 19 of its
// header), which tell which libraries its loader can take; "" when it
// cannot be read.
std::string elf_kind(const std::string &path);

// The environment a child starts with: this process's own, except that a
// child built with ThreadSanitizer skips the runtime's pause before exit
// (which is not the child's own exit time), and that under AddressSanitizer
// a child behind a prefix that preloads a library of its own (as stdbuf
// does) is let run with that library ahead of the runtime.
std::vector<std::string> child_environment(bool prefix_preloads);

// What one of the child's standard streams is.
enum class stream_kind {
    inherited,  // this process's own descriptor of that number
    descriptor, // child_stream::fd, a descriptor of this process
    terminal,   // the pseudo-terminal's slave side, which spawn makes
    closed,     // no descriptor at all, as the shell's `>&-` leaves it
};

struct child_stream {
    stream_kind kind = stream_kind::inherited;
    int fd = -1; // for stream_kind::descriptor; this process keeps it open
    // Sets O_NONBLOCK on the stream's open file description before the
    // program starts, as a parent that leaves it so does. Everyone who
    // shares the description sees it: the terminal's slave side is one
    // description for every stream that is the terminal.
    bool nonblocking = false;
};

// How to start one child. The child starts under the default scheduling
// policy whatever the calling thread's, with an empty signal mask, SIGPIPE
// and SIGHUP at the dispositions asked for, and SIGKILL as its
// parent-death signal.
struct spawn_request {
    // argv: words[0] is the path of the executable, run as it is when
    // `prefix` is empty and not a target executable.
    std::vector<std::string> command;
    // command[0] is built for the target: it runs behind emulator_command().
    bool target = true;
    // Words put first, naming a program of this machine that runs the rest,
    // such as {"/usr/bin/stdbuf", "-oL"}; its path is words[0].
    std::vector<std::string> prefix;
    std::vector<std::string> environment; // NAME=value each
    child_stream input;
    child_stream output;
    child_stream errors;
    bool ignore_broken_pipe = false; // SIGPIPE ignored (SIG_IGN), else its default action
    bool ignore_hangup = false;      // SIGHUP ignored, so that it outlives a hang-up
    // The file-size limit (RLIMIT_FSIZE, soft and hard) in bytes, with
    // SIGXFSZ ignored, as `trap '' XFSZ; ulimit -f` leaves them: a write past
    // it fails instead of ending the child. 0: the caller's limit, and
    // SIGXFSZ at its default.
    long file_size_limit = 0;
    int cpu = -1; // pinned to this CPU; -1: the caller's CPUs
    // Runs as user and group 65534 with no capabilities and an rtprio limit
    // of 0 (drop_realtime_right), from the folder /. Needs root.
    bool unprivileged = false;
};

struct spawned_child {
    pid_t pid = -1;
    // The pseudo-terminal's master side, when a stream is the terminal, else
    // -1; the child's controlling terminal is then its slave side. Closed
    // on exec. The caller closes it.
    int terminal = -1;
};

// The argv that `request` runs: its prefix, the emulator for a target
// executable, its command.
std::vector<std::string> full_command(const spawn_request &request);

// Starts the child that `request` describes and waits until it runs its
// program. Result: true with the child in *child; false with the reason in
// *why and nothing left behind when a step failed, before or after the
// fork (the program then never ran).
bool spawn(const spawn_request &request, spawned_child *child, std::string *why);

// A pipe, both ends closed on exec. Result: whether it was made.
bool make_pipe(int ends[2]);

// An unlinked regular file holding `content`, open for reading from its
// start; -1 when it cannot be made.
int file_holding(std::string_view content);

// Closes *fd when it is open and sets it to -1.
void close_fd(int *fd);

} // namespace rtmodes_test
