// SPDX-License-Identifier: MIT
#include "checks.h"

#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

namespace {

using namespace std::chrono_literals;
using rtmodes_test::scaled;

// The test framework calls this after each assertion result, and passing ones print nothing. The
// other events keep the empty handlers of the base class, so the framework's own printer still
// does the normal reporting.
class RunReporter : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult &result) override
    {
        if (result.failed()) {
            static_cast<void>(std::printf("%s\n", failure_hint().c_str()));
            // Without the flush the hint could stay in the stdio buffer, and be lost if the test
            // process is then killed.
            static_cast<void>(std::fflush(stdout));
        }
    }
};

// Adds the listener once, at the first launch: a failure before any launch
// has no run to show.
void add_reporter_once()
{
    // The initializer of a static local runs once per process, so later launches don't add a
    // second listener and each failure prints one hint. Append() takes ownership of the listener,
    // which is why nothing here deletes it.
    static const bool added = [] {
        testing::UnitTest::GetInstance()->listeners().Append(new RunReporter);
        return true;
    }();
    static_cast<void>(added);
}

} // namespace

// Keeps the fraction, so 1500 us gives 1.5. The checks below compare chrono durations and use this
// only for the text of their messages.
double in_ms(std::chrono::nanoseconds d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Puts one line per live run before the slack note. With no live run only the note is left.
std::string failure_hint()
{
    std::ostringstream text;
    for (program_run *run : live_runs()) {
        text << "  run: " << report(run) << "\n";
    }
    text << "  Timing tolerances are sized for a loaded machine; RTMODES_TEST_SLACK=<factor> "
            "widens them all (now "
         << rtmodes_test::slack() << ").";
    return text.str();
}

// The smaller value needs the real-time right: without it the program competes with ordinary load,
// so 100 ms before scaling is allowed instead of 30 ms.
std::chrono::milliseconds lateness(bool program_has_fifo)
{
    return scaled(program_has_fifo ? 30ms : 100ms);
}

std::chrono::milliseconds lateness()
{
    // Asked once and kept for the whole test process. A run made unprivileged through
    // without_realtime_right() may not match this answer, so its checks need the overload that
    // takes the flag.
    static const bool has_fifo = rtmodes_test::fifo_allowed();
    return lateness(has_fifo);
}

std::chrono::milliseconds console_delay()
{
    return scaled(250ms);
}

// The worst case is a sum: a command waits for the console, then for up to one period of the
// manager, and the reaction may then be late. MANAGER_PERIOD is added unscaled, while the other
// two terms grow with the slack factor.
std::chrono::milliseconds command_limit(bool program_has_fifo)
{
    return MANAGER_PERIOD + console_delay() + lateness(program_has_fifo);
}

std::chrono::milliseconds command_limit()
{
    return MANAGER_PERIOD + console_delay() + lateness();
}

std::chrono::milliseconds start_limit()
{
    return scaled(2000ms);
}

// The result points into `threads`, so it is valid only while that vector lives unchanged. The
// first match wins if a name occurs twice, and nullptr means no match.
const rtmodes_test::thread_state *thread_of(const std::vector<rtmodes_test::thread_state> &threads,
                                            const std::string &name)
{
    const auto found =
        std::find_if(threads.begin(), threads.end(),
                     [&](const rtmodes_test::thread_state &t) { return t.name == name; });
    return found == threads.end() ? nullptr : &*found;
}

// On Linux the main thread has the process id as its thread id, so it is found by number and needs
// no name. The pointer has the same lifetime rule as that of thread_of().
const rtmodes_test::thread_state *
main_thread_of(const std::vector<rtmodes_test::thread_state> &threads, pid_t pid)
{
    const auto found =
        std::find_if(threads.begin(), threads.end(),
                     [&](const rtmodes_test::thread_state &t) { return t.tid == pid; });
    return found == threads.end() ? nullptr : &*found;
}

// Polls until the manager and every task thread can be found by name, because a new thread exists
// for a moment before it has its own name.
std::vector<rtmodes_test::thread_state> named_threads(pid_t pid)
{
    // Lives outside the lambda because each poll replaces it, and the last reading is what the
    // caller gets.
    std::vector<rtmodes_test::thread_state> threads;
    const auto all_named = [&] {
        threads = rtmodes_test::read_threads(pid);
        if (thread_of(threads, rtmodes_facts::MANAGER_THREAD_NAME) == nullptr) {
            return false;
        }
        return std::all_of(
            rtmodes_facts::TASKS.begin(), rtmodes_facts::TASKS.end(),
            [&](const rtmodes_facts::task_fact &task) {
                return thread_of(threads, rtmodes_facts::task_thread_name(task.id)) != nullptr;
            });
    };
    // A timeout is not reported here: the caller then gets an incomplete list and must expect
    // nullptr from thread_of().
    static_cast<void>(rtmodes_test::eventually(all_named, start_limit()));
    return threads;
}

std::chrono::milliseconds exit_limit()
{
    return scaled(1000ms);
}

// Arranges a run without real-time scheduling and tells whether that worked. Root has to give up
// its rights through the options. Another user needs no change if the right is already absent.
// False means that this process holds the right without being root, and the options stay as they
// were.
bool without_realtime_right(launch_options *options)
{
    if (geteuid() == 0) {
        options->unprivileged = true;
        return true;
    }
    return !rtmodes_test::fifo_allowed();
}

// The reporter is added before the launch is tried, so a failed launch already gets the hint.
testing::AssertionResult launched(program_run *run, const launch_options &options)
{
    add_reporter_once();
    std::string why;
    if (!launch(run, options, &why)) {
        return testing::AssertionFailure() << "cannot start rtmodes: " << why;
    }
    return testing::AssertionSuccess();
}

// Waits for the ids one after another, but against one shared deadline. With a timeout of 300 ms,
// if the first task takes 200 ms, the second has 100 ms left; the total doesn't grow with the
// number of ids.
testing::AssertionResult each_printed(program_run *run, const std::vector<int> &ids, instant after,
                                      std::chrono::milliseconds timeout,
                                      std::vector<instant> *first)
{
    std::vector<instant> found;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int id : ids) {
        // May be negative once the deadline has passed, hence the clamp to 0 ms in the call below.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        output_line line;
        if (!wait_for_task_line(run, id, after, std::max(left, 0ms), &line)) {
            return testing::AssertionFailure() << "task " << id << " printed nothing within "
                                               << timeout.count() << " ms; " << report(run);
        }
        found.push_back(line.at);
    }
    // Written only when all tasks printed, with the times in the order of `ids`. After a failure
    // the caller's vector is unchanged.
    if (first != nullptr) {
        *first = found;
    }
    return testing::AssertionSuccess();
}

// Needs both halves: the active tasks print, and the suspended ones are blocked. Output alone
// could not tell a suspended task from one that has not started yet.
testing::AssertionResult mode0_running(program_run *run)
{
    testing::AssertionResult printed =
        each_printed(run, rtmodes_facts::tasks_active_in(rtmodes_facts::START_MODE),
                     run->launched_at, start_limit());
    return printed ? suspended_tasks_wait(run, rtmodes_facts::START_MODE) : printed;
}

// Looks at what each thread is blocked on, not at its output. With no suspended tasks the
// condition holds at the first poll.
testing::AssertionResult suspended_tasks_wait(program_run *run, int mode)
{
    const std::vector<int> ids = rtmodes_facts::tasks_suspended_in(mode);
    std::vector<int> not_waiting;
    // The limit includes the longest period of these tasks, so that one still in its last period
    // has time to finish it and reach the semaphore. It is rounded up so that a fraction of a
    // millisecond is not lost.
    const bool waiting = rtmodes_test::eventually(
        [&] {
            // Cleared at each poll, so the failure text names only the tasks that were missing in
            // the last one.
            not_waiting.clear();
            for (int id : ids) {
                const pid_t tid =
                    rtmodes_test::thread_named(run->pid, rtmodes_facts::task_thread_name(id));
                // A thread that is not found counts as not waiting, so the poll goes on while
                // threads are still being created.
                if (tid <= 0 ||
                    !rtmodes_test::in_semaphore_wait(rtmodes_test::wait_of(run->pid, tid))) {
                    not_waiting.push_back(id);
                }
            }
            return not_waiting.empty();
        },
        start_limit() + std::chrono::ceil<std::chrono::milliseconds>(longest_period(ids)));
    if (!waiting) {
        testing::AssertionResult failure = testing::AssertionFailure();
        failure << "in mode " << mode << " these tasks never waited on their semaphores:";
        for (int id : not_waiting) {
            failure << " " << id;
        }
        return failure << "; " << report(run);
    }
    return testing::AssertionSuccess();
}

// Reads no output: a task thread asleep on the clock is taken as the sign that its first
// activation is over. That makes it independent of the lines captured so far.
testing::AssertionResult start_mode_printed(program_run *run)
{
    const std::vector<int> ids = rtmodes_facts::tasks_active_in(rtmodes_facts::START_MODE);
    const bool asleep = rtmodes_test::eventually(
        [&] {
            // All tasks must be asleep in the same poll; one that is awake at that moment only
            // delays the result to a later poll.
            return std::all_of(ids.begin(), ids.end(), [&](int id) {
                const pid_t tid =
                    rtmodes_test::thread_named(run->pid, rtmodes_facts::task_thread_name(id));
                return tid > 0 &&
                       rtmodes_test::in_clock_sleep(rtmodes_test::wait_of(run->pid, tid));
            });
        },
        start_limit());
    if (!asleep) {
        return testing::AssertionFailure()
               << "the tasks of the start mode did not all reach their sleep; " << report(run);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult started_in_mode0(program_run *run, const launch_options &options)
{
    testing::AssertionResult started = launched(run, options);
    return started ? mode0_running(run) : started;
}

// Fails on a line that is not expected program output, on any text in `errors`, or on a last line
// without its end.
testing::AssertionResult clean_output(program_run *run)
{
    std::string errors;
    bool cut_at_the_end = false;
    {
        // The lock covers only these copies. It is released before the helpers below get the run,
        // since a std::mutex must not be locked again by the thread that holds it.
        std::lock_guard<std::mutex> guard(run->lock);
        errors = run->errors;
        // An incomplete line counts only after the process was reaped and the reader is done.
        // Before that it may simply be a line whose rest is still on its way.
        cut_at_the_end = run->reaped && run->reader_done && !run->splitter.partial.empty();
    }
    if (!foreign_lines(snapshot(run)).empty() || !errors.empty() || cut_at_the_end) {
        return testing::AssertionFailure() << report(run);
    }
    return testing::AssertionSuccess();
}

// A wait of 0 ms makes this a look at the present state, not a promise about the next moment.
testing::AssertionResult still_running(program_run *run)
{
    if (wait_for_exit(run, rtmodes_test::realtime_now(), 0ms)) {
        return testing::AssertionFailure() << "rtmodes ended by itself; " << report(run);
    }
    return testing::AssertionSuccess();
}

// `status` has a meaning only after the process was reaped, and WEXITSTATUS only after WIFEXITED,
// so the order of the tests matters.
bool exited_with(const program_run *run, int status)
{
    return run->reaped && WIFEXITED(run->status) && WEXITSTATUS(run->status) == status;
}

// True only if the signal itself ended the process. A program that catches the signal and then
// exits normally gives false.
bool ended_by_signal(const program_run *run, int signal)
{
    return run->reaped && WIFSIGNALED(run->status) && WTERMSIG(run->status) == signal;
}

// A program that doesn't end in time and one that ends in the wrong way give different messages.
// exited_with() is asked only after the wait succeeded, because it needs the reaped status.
testing::AssertionResult quits_with_status_zero(program_run *run, std::string_view bytes)
{
    const instant typed = type(run, bytes);
    if (!wait_for_exit(run, typed, exit_limit())) {
        return testing::AssertionFailure()
               << "still running " << exit_limit().count() << " ms after the quit; " << report(run);
    }
    if (!exited_with(run, 0)) {
        return testing::AssertionFailure() << report(run);
    }
    return testing::AssertionSuccess();
}

// Judges only the given record, so the caller must let late output arrive before taking it.
testing::AssertionResult silent_from(const std::vector<output_line> &lines, int id, instant from)
{
    const std::vector<instant> late = times_of(lines, id, from);
    if (!late.empty()) {
        return testing::AssertionFailure()
               << "task " << id << " printed " << late.size() << " line(s) from the cut-off on, "
               << "the first " << in_ms(late.front() - from) << " ms after it";
    }
    return testing::AssertionSuccess();
}

// How much later than the tolerance arrivals_hold() lets a held group of lines at the end of the
// record be.
std::chrono::milliseconds hold_limit()
{
    return scaled(500ms);
}

testing::AssertionResult arrivals_hold(const std::vector<instant> &times,
                                       const std::vector<instant> &expected, size_t judged,
                                       std::chrono::milliseconds tolerance, instant record_end,
                                       std::chrono::nanoseconds period)
{
    // Guards every index below. It also means that times.back() is reached only with at least one
    // line; with `judged` 0 the loops do nothing and the check passes.
    if (judged > times.size() || expected.size() != times.size()) {
        return testing::AssertionFailure() << "judged " << judged << " of " << times.size()
                                           << " lines against " << expected.size() << " times";
    }
    const auto shown = [&] {
        std::ostringstream text;
        text << "; arrival behind the expected time, ms:";
        for (size_t k = 0; k < judged; ++k) {
            text << " " << in_ms(times[k] - expected[k]);
        }
        return text.str();
    };
    // A line exactly at the tolerance is still on time.
    const auto late = [&](size_t k) { return times[k] - expected[k] > tolerance; };
    for (size_t k = 0; k < judged; ++k) {
        if (expected[k] - times[k] > tolerance) {
            return testing::AssertionFailure()
                   << "line " << k << " came " << in_ms(expected[k] - times[k])
                   << " ms early, more than the tolerance of " << tolerance.count() << " ms"
                   << shown();
        }
        // Only the first line of a late run is examined, because the scan from there already
        // decides for the whole run.
        if (!late(k) || (k > 0 && late(k - 1))) {
            continue;
        }
        // A run of late lines begins here. The line after the run is back
        // on time; the record may end before it comes only if the run is
        // what a hold in delivery makes: its lines delivered together, by
        // the end of the hold, and the next line not yet due.
        size_t next = k + 1;
        // Goes on past `judged` to the end of the record, since the line that proves the recovery
        // may lie there.
        while (next < times.size() && late(next)) {
            ++next;
        }
        if (next < times.size()) {
            continue;
        }
        // Example with tolerance 30, hold 500 and period 100 ms: lines due at 1000, 1100 and 1200
        // arrive at 1290, 1292 and 1295, and the record ends at 1310. The spread is 5, the delay
        // 295 of at most 530, and the silence 15 of at most 130, so this passes. A task at a
        // longer period spreads its late lines over whole periods and fails the first condition.
        const instant delivered = times.back();
        const bool held_in_delivery = delivered - times[k] <= tolerance &&
                                      delivered - expected[k] <= tolerance + hold_limit() &&
                                      record_end - delivered <= period + tolerance;
        if (!held_in_delivery) {
            return testing::AssertionFailure()
                   << "line " << k << " came " << in_ms(times[k] - expected[k])
                   << " ms late and no line after it is back on time: the task drifted or runs "
                      "at another period"
                   << shown();
        }
    }
    return testing::AssertionSuccess();
}

// Moves each line back by its k periods and takes the earliest result, since delays only push
// lines later. With a period of 100 ms, lines at 20, 100 and 205 give 20, 0 and 5, so the base is
// 0. Zero judged lines would give instant::max(), which callers must rule out.
instant grid_base(const std::vector<instant> &times, size_t judged, std::chrono::nanoseconds period)
{
    instant base = instant::max();
    for (size_t k = 0; k < judged; ++k) {
        base = std::min(base, instant(times[k] - static_cast<instant::rep>(k) * period));
    }
    return base;
}

// Line k belongs to grid point k, so a missing line makes all later ones look a whole period late.
testing::AssertionResult grid_holds(const std::vector<instant> &times, size_t judged,
                                    std::chrono::nanoseconds period,
                                    std::chrono::milliseconds tolerance, instant record_end)
{
    // Keeps the cases without a usable base away from the code below. No judged lines pass, as the
    // times are compared with themselves; too many get the size message of arrivals_hold().
    if (judged == 0 || judged > times.size()) {
        return arrivals_hold(times, times, judged, tolerance, record_end, period);
    }
    // With a period of 100 ms and lines at 50 and 100, the base is 0. The first line then lies 50
    // ms behind its own grid point, which the check below turns into a failure at a tolerance of
    // 30 ms.
    const instant base = grid_base(times, judged, period);
    std::vector<instant> due;
    // Covers all lines, not just the judged ones, because arrivals_hold() needs lists of equal
    // size and looks beyond `judged`.
    for (size_t k = 0; k < times.size(); ++k) {
        due.push_back(base + static_cast<instant::rep>(k) * period);
    }
    // The first line sets the grid: had it come late, a later one would
    // lie before the grid it gives, which is a line early.
    if (times[0] - due[0] > tolerance) {
        return testing::AssertionFailure() << "a line came " << in_ms(times[0] - due[0])
                                           << " ms early on the grid of the first line";
    }
    return arrivals_hold(times, due, judged, tolerance, record_end, period);
}

// Judges the lines up to `to` but passes on all lines after `from`, so a delay near `to` can be
// cleared by a later line. `at_least` keeps a task that printed too little from passing with
// nothing to compare.
testing::AssertionResult on_grid(const std::vector<output_line> &lines, int id, instant from,
                                 instant to, std::chrono::milliseconds tolerance, size_t at_least)
{
    const std::vector<instant> times = times_of(lines, id, from);
    const size_t judged = times_of(lines, id, from, to).size();
    if (judged < at_least) {
        return testing::AssertionFailure()
               << "task " << id << ": " << judged << " lines, at least " << at_least << " expected";
    }
    // The last line of whichever task ends the record, so the silence of this task is measured
    // against output that really arrived.
    const instant record_end = lines.empty() ? from : lines.back().at;
    testing::AssertionResult holds =
        grid_holds(times, judged, period_of(id), tolerance, record_end);
    if (!holds) {
        return testing::AssertionFailure() << "task " << id << ": " << holds.message();
    }
    return holds;
}

// Proves that no switch happened through a task that mode 1 would silence: it must still print
// after the time by which a command would have taken effect. The tasks suspended in mode 0 must
// have been silent since the launch.
testing::AssertionResult still_in_mode0(program_run *run, instant typed)
{
    const int task = rtmodes_facts::tasks_silenced_by(0, 1).front();
    output_line line{};
    // The wait starts now, but the line must come after typed + command_limit(). The timeout
    // therefore covers that limit, one period until the next line, and its lateness.
    const bool printed =
        wait_for_task_line(run, task, typed + command_limit(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(period_of(task)) +
                               command_limit() + lateness(),
                           &line);
    // Gives lines still on their way time to enter the record before the snapshot is judged.
    std::this_thread::sleep_for(200ms);
    testing::AssertionResult silent =
        all_silent_from(snapshot(run), rtmodes_facts::tasks_suspended_in(0), run->launched_at);
    if (!silent) {
        return silent << " although mode 1 was never asked for";
    }
    if (!printed) {
        return testing::AssertionFailure()
               << "task " << task << " stopped printing; " << report(run);
    }
    return still_running(run);
}

// Takes the first lines of the woken tasks as proof of the switch. It says nothing about the tasks
// that should fall silent, which need a check of their own.
testing::AssertionResult switches_to_mode1(program_run *run, std::string_view bytes)
{
    const instant typed = type(run, bytes);
    return each_printed(run, rtmodes_facts::tasks_woken_by(0, 1), typed, command_limit());
}

// The latest of the first lines shows when all woken tasks were running, and the margin allows for
// lines already under way. `woke` must not be empty, because the result of max_element is
// dereferenced.
instant applied_at(const std::vector<instant> &woke)
{
    return *std::max_element(woke.begin(), woke.end()) + scaled(20ms);
}

// Counts whole periods only: 250 ms at a period of 100 ms give 2. An empty or reversed span gives
// 0, so no negative number reaches the unsigned cast.
size_t periods_between(instant from, instant to, int id)
{
    return to > from ? static_cast<size_t>((to - from) / period_of(id)) : 0;
}

// An empty list gives zero, which adds nothing to a limit built on it.
std::chrono::nanoseconds longest_period(const std::vector<int> &ids)
{
    std::chrono::nanoseconds longest{0};
    for (int id : ids) {
        longest = std::max(longest, period_of(id));
    }
    return longest;
}

// Stops at the first task that printed, so the message names one task even if several did.
testing::AssertionResult all_silent_from(const std::vector<output_line> &lines,
                                         const std::vector<int> &ids, instant from)
{
    for (int id : ids) {
        testing::AssertionResult silent = silent_from(lines, id, from);
        if (!silent) {
            return silent;
        }
    }
    return testing::AssertionSuccess();
}

namespace {

// The CPU time that the program's main thread, the console, has used so
// far; -1 ns when it cannot be read.
std::chrono::nanoseconds console_cpu(pid_t pid)
{
    // Kept in a local because main_thread_of() returns a pointer into it.
    const std::vector<rtmodes_test::thread_state> threads = rtmodes_test::read_threads(pid);
    const rtmodes_test::thread_state *console = main_thread_of(threads, pid);
    return console == nullptr ? std::chrono::nanoseconds(-1)
                              : rtmodes_test::ticks_to_time(console->cpu_ticks);
}

} // namespace

// Measures CPU use as the difference of two readings around a sleep. The main thread shows a
// console that spins instead of blocking; the process total also covers the other threads, so its
// limit is wider.
testing::AssertionResult console_stays_idle(program_run *run)
{
    const std::chrono::nanoseconds main_before = console_cpu(run->pid);
    const long long process_before = rtmodes_test::process_cpu_ticks(run->pid);
    std::this_thread::sleep_for(IDLE_SPAN);
    const std::chrono::nanoseconds main_used = console_cpu(run->pid) - main_before;
    const std::chrono::nanoseconds process_used =
        rtmodes_test::ticks_to_time(rtmodes_test::process_cpu_ticks(run->pid) - process_before);
    // A console that waits uses no CPU; the tasks together print a few
    // lines a second.
    constexpr std::chrono::milliseconds CONSOLE_LIMIT{40};
    constexpr std::chrono::milliseconds PROCESS_LIMIT{200};
    const std::chrono::milliseconds main_limit = scaled(CONSOLE_LIMIT);
    const std::chrono::milliseconds process_limit = scaled(PROCESS_LIMIT);
    // A failed first reading is negative and would falsify the difference, so it counts as a
    // failure by itself.
    if (main_before.count() < 0 || process_before < 0 || main_used > main_limit ||
        process_used > process_limit) {
        return testing::AssertionFailure()
               << "over " << IDLE_SPAN.count() << " ms the main thread used " << main_used / 1ms
               << " ms of CPU (limit " << main_limit.count() << " ms), the process "
               << process_used / 1ms << " ms (limit " << process_limit.count()
               << " ms); RTMODES_TEST_SLACK scales the limits; " << report(run);
    }
    return testing::AssertionSuccess();
}

// Starts with a fresh splitter, so whatever follows the last line end is left in `partial` and
// becomes `unfinished`.
whole_output split_output(std::string_view bytes)
{
    whole_output out;
    rtmodes_test::line_splitter splitter;
    rtmodes_test::split_lines(&splitter, bytes, &out.lines);
    out.unfinished = splitter.partial;
    return out;
}

// A run that writes to a file is read back from that file; otherwise the captured lines are used.
whole_output output_of(program_run *run)
{
    if (run->options.output == output_sink::path) {
        return split_output(rtmodes_test::read_text_file(run->options.output_path));
    }
    whole_output out;
    for (output_line &line : snapshot(run)) {
        out.lines.push_back(std::move(line.text));
    }
    // Taken only after snapshot() has returned. Lines and remainder are thus read in two steps and
    // surely fit together only once the output has ended.
    const std::lock_guard<std::mutex> guard(run->lock);
    out.unfinished = run->splitter.partial;
    return out;
}

// For a reaped run the span ends at the reaping, which cannot be before the real end, so a line
// count based on it is not too strict at that side.
std::chrono::nanoseconds lifetime_of(const program_run *run)
{
    return (run->reaped ? run->reaped_at : rtmodes_test::realtime_now()) - run->launched_at;
}

namespace {

// The most lines that task `id` can print in a process that lived at most
// `lifetime`: its grid starts no earlier than the process, and it has one
// activation at its start and one per whole period after it.
size_t most_lines(int id, std::chrono::nanoseconds lifetime)
{
    // With a period of 100 ms and a lifetime of 250 ms this gives 2 + 1 = 3 lines.
    return static_cast<size_t>(lifetime / period_of(id)) + 1;
}

} // namespace

// Collects all faults before it answers, so one failure shows the whole damage. A repeated line is
// noticed by number: a task with more lines than its grid allows must have printed some twice.
testing::AssertionResult whole_and_once(const whole_output &out, std::chrono::nanoseconds lifetime)
{
    std::ostringstream faults;
    if (!out.unfinished.empty()) {
        faults << "\n  output ends inside a line: \"" << out.unfinished << "\"";
    }
    // Holds only tasks that printed, so a task without any line is no fault here.
    std::map<int, size_t> count;
    for (const std::string &text : out.lines) {
        int id = -1;
        if (parse_task_line(text, &id)) {
            ++count[id];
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
    // The empty text is the only sign of success, so each fault has to write something.
    if (faults.str().empty()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << faults.str();
}

// Leaves the run alone after a skip, a fatal failure or a launch that gave no process, where
// further checks would only add noise to the first cause.
void ProgramTest::TearDown()
{
    if (IsSkipped() || HasFatalFailure() || run.pid <= 0) {
        return;
    }
    if (!run.reaped) {
        // An EXPECT rather than an ASSERT, so the output is still checked when the quit fails. A
        // test that already ended its run skips this step.
        EXPECT_TRUE(quits_with_status_zero(&run));
    }
    // Must come before clean_output(), which counts a cut last line only once the reader is done.
    wait_for_output_end(&run, exit_limit());
    EXPECT_TRUE(clean_output(&run));
}

} // namespace e2e
