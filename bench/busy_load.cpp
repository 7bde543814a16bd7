// SPDX-License-Identifier: MIT
// A bounded busy loop, the one load that the tests and the bench start.
//
//   busy_load --seconds S [--cpu N] [--fifo PRIORITY] [--spin-ms A --rest-ms B]
//             [--name COMM]
//
// It first takes its CPU (--cpu) and policy (--fifo: SCHED_FIFO at PRIORITY;
// otherwise the policy it was started with), and names itself (--name, at
// most 15 bytes). Then it writes "ready\n" on stdout, so that a caller knows
// it holds what it asked for, and spins for S seconds of CLOCK_MONOTONIC;
// with --spin-ms and --rest-ms it spins A ms and sleeps B ms in turn (both
// may have a fraction: 0.3 is 300 µs). It
// ends by itself after S seconds, and at once when its parent ends.
//
// Exit status: 0 after its span; 2 on bad arguments or when the CPU or the
// policy is refused (with a line on stderr, and nothing on stdout).

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr long long NSEC_PER_MSEC = 1000000;
constexpr long long NSEC_PER_SEC = 1000000000;

struct load_options {
    double seconds = -1;
    int cpu = -1;          // -1: any CPU
    int fifo_priority = 0; // 0: keep the policy it was started with
    double spin_ms = 0;    // 0: spin without rest
    double rest_ms = 0;
    const char *name = nullptr;
};

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NSEC_PER_SEC + now.tv_nsec;
}

// Reads the option at argv[*i] and its value. Result: false on anything unknown.
bool parse_option(int argc, char **argv, int *i, load_options *options)
{
    const char *flag = argv[*i];
    if (*i + 1 >= argc) {
        return false;
    }
    const char *value = argv[++*i];
    char *end = nullptr;
    errno = 0;
    if (std::strcmp(flag, "--seconds") == 0) {
        options->seconds = std::strtod(value, &end);
    } else if (std::strcmp(flag, "--cpu") == 0) {
        options->cpu = static_cast<int>(std::strtol(value, &end, 10));
    } else if (std::strcmp(flag, "--fifo") == 0) {
        options->fifo_priority = static_cast<int>(std::strtol(value, &end, 10));
    } else if (std::strcmp(flag, "--spin-ms") == 0) {
        options->spin_ms = std::strtod(value, &end);
    } else if (std::strcmp(flag, "--rest-ms") == 0) {
        options->rest_ms = std::strtod(value, &end);
    } else if (std::strcmp(flag, "--name") == 0) {
        options->name = value;
        return true;
    } else {
        return false;
    }
    return errno == 0 && end != value && *end == '\0';
}

bool parse_options(int argc, char **argv, load_options *options)
{
    for (int i = 1; i < argc; ++i) {
        if (!parse_option(argc, argv, &i, options)) {
            return false;
        }
    }
    return options->seconds >= 0 && options->spin_ms >= 0 && options->rest_ms >= 0 &&
           (options->rest_ms == 0 || options->spin_ms > 0);
}

// Says on stderr what was refused, with errno's reason.
void report_refusal(const char *what, int value)
{
    char reason[128] = "";
    // The GNU strerror_r answers with a pointer that may or may not be `reason`.
    const char *text = strerror_r(errno, reason, sizeof reason);
    static_cast<void>(std::fprintf(stderr, "busy_load: %s %d: %s\n", what, value, text));
}

// Result: false, with the reason on stderr, when the CPU or policy is refused.
bool take_place(const load_options *options)
{
    if (options->cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(options->cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            report_refusal("CPU", options->cpu);
            return false;
        }
    }
    if (options->fifo_priority > 0) {
        sched_param param{};
        param.sched_priority = options->fifo_priority;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            report_refusal("SCHED_FIFO", options->fifo_priority);
            return false;
        }
    }
    return true;
}

void spin_until(long long end_ns)
{
    while (monotonic_ns() < end_ns) {
    }
}

long long ms_to_ns(double ms)
{
    return static_cast<long long>(ms * static_cast<double>(NSEC_PER_MSEC));
}

void rest(double ms)
{
    const long long ns = ms_to_ns(ms);
    const timespec span = {.tv_sec = static_cast<time_t>(ns / NSEC_PER_SEC),
                           .tv_nsec = static_cast<long>(ns % NSEC_PER_SEC)};
    nanosleep(&span, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    load_options options;
    if (!parse_options(argc, argv, &options)) {
        static_cast<void>(std::fprintf(stderr,
                                       "usage: busy_load --seconds S [--cpu N] [--fifo PRIORITY] "
                                       "[--spin-ms A --rest-ms B] [--name COMM]\n"));
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (options.name != nullptr) {
        prctl(PR_SET_NAME, options.name);
    }
    if (!take_place(&options)) {
        return 2;
    }
    // The caller waits for this line; without it the load is not ready.
    if (std::fputs("ready\n", stdout) == EOF || std::fflush(stdout) != 0) {
        return 2;
    }
    const long long end = monotonic_ns() + static_cast<long long>(options.seconds * NSEC_PER_SEC);
    while (monotonic_ns() < end) {
        if (options.spin_ms <= 0) {
            spin_until(end);
            break;
        }
        const long long spin_end = monotonic_ns() + ms_to_ns(options.spin_ms);
        spin_until(spin_end < end ? spin_end : end);
        if (options.rest_ms > 0 && monotonic_ns() < end) {
            rest(options.rest_ms);
        }
    }
    return 0;
}
