// SPDX-License-Identifier: MIT
// Tolerances and the checks that the end-to-end tests share. Every
// tolerance is sized for a loaded 2-core machine and widened by
// RTMODES_TEST_SLACK.
#pragma once

#include "case_table.h"

#include "driver.h"
#include "program_facts.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

namespace e2e {

// The program's manager polls at this period; a request waits at most one.
inline constexpr std::chrono::milliseconds MANAGER_PERIOD{rtmodes_facts::MANAGER_PERIOD_US / 1000};

// The thread named `name` among `threads`; nullptr when none is.
const rtmodes_test::thread_state *thread_of(const std::vector<rtmodes_test::thread_state> &threads,
                                            const std::string &name);

// The main thread, whose id is the process's `pid`, among `threads`;
// nullptr when it is not there.
const rtmodes_test::thread_state *
main_thread_of(const std::vector<rtmodes_test::thread_state> &threads, pid_t pid);

// How long console_stays_idle watches the program's CPU time.
inline constexpr std::chrono::milliseconds IDLE_SPAN{2000};

// Over IDLE_SPAN from now, the console (the main thread) uses next to no
// CPU, and the whole program no more than its tasks' few lines a second
// take: a console that reads again at once after every empty read uses all
// of the span.
testing::AssertionResult console_stays_idle(program_run *run);

// The threads of `pid` once every task and the manager have named
// themselves, waited for up to start_limit(): a thread names itself as it
// starts, which may come after the first lines of others. Result: the
// threads as last read, named or not.
std::vector<rtmodes_test::thread_state> named_threads(pid_t pid);

// A duration in std::chrono::milliseconds, fractions kept, for messages and figures.
double in_ms(std::chrono::nanoseconds d);

// On a failure, each live run's report and how to widen the tolerances;
// printed after the failure by a listener that every e2e test has.
std::string failure_hint();

// How late a line may arrive behind its grid point. With SCHED_FIFO the
// program's threads are late only by wake-up and terminal latency; without
// it they wait behind whatever else runs.
std::chrono::milliseconds lateness(bool program_has_fifo);

// The lateness for a program started by this test process as it is.
std::chrono::milliseconds lateness();

// How long a typed byte may take to reach the console and be read: the
// pseudo-terminal hands bytes on through kernel worker threads, and the
// console runs under the default policy, so on a loaded machine both wait
// for the scheduler.
std::chrono::milliseconds console_delay();

// How long a typed command may take to show in the lines: the console reads
// it, the manager applies it at its next poll, the woken tasks print.
std::chrono::milliseconds command_limit(bool program_has_fifo);

// The command limit for a program started by this test process as it is.
std::chrono::milliseconds command_limit();

// How long the program may take to print its first lines after launch.
std::chrono::milliseconds start_limit();

// How long the program may take to end after "q" or a fatal signal.
std::chrono::milliseconds exit_limit();

// Sets `options` up for a program without the real-time right: as root by
// launch_options::unprivileged; any other user must lack the right already.
// Result: false when this user has the right and cannot shed it, so the
// test cannot run (skip it with CANNOT_RUN_WITHOUT_RIGHT).
bool without_realtime_right(launch_options *options);

inline constexpr const char *CANNOT_RUN_WITHOUT_RIGHT =
    "this user has the real-time right and only root can run the program as a user without it";

// Launches and reports the reason when it fails.
testing::AssertionResult launched(program_run *run, const launch_options &options = {});

// Waits until each task in `ids` has printed a line after `after`.
// On success *first, when given, holds each one's first such line time,
// in the order of `ids`.
testing::AssertionResult each_printed(program_run *run, const std::vector<int> &ids, instant after,
                                      std::chrono::milliseconds timeout,
                                      std::vector<instant> *first = nullptr);

// Waits for the first lines of the mode-0 tasks after launch, and until the
// tasks suspended in mode 0 wait (suspended_tasks_wait).
testing::AssertionResult mode0_running(program_run *run);

// Waits until every task suspended in `mode`, the mode in force, is blocked
// on its semaphore, as its thread shows, for up to start_limit() and the
// longest of their periods (a task suspends at its next activation). A
// change typed sooner can find a task before its mode check: the task then
// finds itself active, and the change's post to it stays counted, so that
// its next suspension passes at once, for one line more. Typing a change
// only once they all wait lets a test judge the table's rule exactly.
testing::AssertionResult suspended_tasks_wait(program_run *run, int mode);

// Waits until every task of the start mode has printed its first line, as
// its thread shows where the lines are not seen until the end (stdout not
// the terminal): a task sleeps once its line is out of its hands.
testing::AssertionResult start_mode_printed(program_run *run);

// Launches and waits for mode 0 to run.
testing::AssertionResult started_in_mode0(program_run *run, const launch_options &options = {});

// No line other than task lines and nothing on stderr, so far; and once
// the program has ended and its output with it, no line left unfinished.
testing::AssertionResult clean_output(program_run *run);

// The program is still running: it has not ended by itself.
testing::AssertionResult still_running(program_run *run);

// Whether the program has been reaped after it exited with `status`.
bool exited_with(const program_run *run, int status);

// Whether the program has been reaped after `signal` ended it by its default
// action.
bool ended_by_signal(const program_run *run, int signal);

// Types `bytes`, which hold a "q", and expects the program to end with
// status 0 within exit_limit() of the typing.
testing::AssertionResult quits_with_status_zero(program_run *run, std::string_view bytes = "q\n");

// No line of task `id` arrived at or after `from`.
testing::AssertionResult silent_from(const std::vector<output_line> &lines, int id, instant from);

// How long the pseudo-terminal may hold lines back in delivery on a loaded
// machine: its kernel workers run under the default policy, and under a
// busy loop on every core they have held a task's lines back for 350 ms.
std::chrono::milliseconds hold_limit();

// Whether one task's lines (arrival times `times`, in order) came at their
// `expected` times: none early by more than `tolerance`. A line later than
// that was held up, in the task or in delivery, which a grid fault cannot
// pass for: the line after the late ones is back on time (times past the
// first `judged` may show it). The record may end, at `record_end`, before
// that line comes only if the late ones look like a hold in delivery: all
// delivered together, within hold_limit() of the first one's time, and
// the next line, a `period` on, not yet due. A drift or a wrong period
// leaves no line back on time, and its late lines come a period apart.
testing::AssertionResult arrivals_hold(const std::vector<instant> &times,
                                       const std::vector<instant> &expected, size_t judged,
                                       std::chrono::milliseconds tolerance, instant record_end,
                                       std::chrono::nanoseconds period);

// Where line 0 is due on the grid of `period` of the least late of the
// first `judged` times (at least one): delivery can only delay a line, so
// that grid has none of them early.
instant grid_base(const std::vector<instant> &times, size_t judged,
                  std::chrono::nanoseconds period);

// Whether the lines lie on one grid of `period`, that of the least late of
// the first `judged` times, as arrivals_hold judges them against it. The
// first line may not come late, since it sets the grid.
testing::AssertionResult grid_holds(const std::vector<instant> &times, size_t judged,
                                    std::chrono::nanoseconds period,
                                    std::chrono::milliseconds tolerance, instant record_end);

// The lines of task `id` in [from, to) hold to one grid of its period as
// grid_holds judges it (its later lines showing whether a late one was
// back on the grid), and there are at least `at_least` of them.
testing::AssertionResult on_grid(const std::vector<output_line> &lines, int id, instant from,
                                 instant to, std::chrono::milliseconds tolerance, size_t at_least);

// Waits a poll and a period of a mode-0-only task after `typed`, then
// expects mode 0 still in force: the tasks of mode 0 print on, those
// suspended in mode 0 have printed nothing since launch.
testing::AssertionResult still_in_mode0(program_run *run, instant typed);

// Types `bytes` in mode 0 and expects the tasks that mode 1 wakes to print
// within one poll.
testing::AssertionResult switches_to_mode1(program_run *run, std::string_view bytes);

// When a change counts as applied, from the first lines of the tasks it
// woke: after the later of them, with room for both to come from one poll.
instant applied_at(const std::vector<instant> &woke);

// How many whole periods of task `id` fit between `from` and `to`: the
// least number of lines a task on its grid prints there.
size_t periods_between(instant from, instant to, int id);

// The longest period of the tasks in `ids`; zero when there are none.
std::chrono::nanoseconds longest_period(const std::vector<int> &ids);

// No task in `ids` printed at or after `from`.
testing::AssertionResult all_silent_from(const std::vector<output_line> &lines,
                                         const std::vector<int> &ids, instant from);

// ---- The whole output of a run ------------------------------------------

// What came out on a run's stdout, split at its line ends.
struct whole_output {
    std::vector<std::string> lines; // without the line ends
    std::string unfinished;         // bytes after the last line end
};

// `bytes` split at their line ends.
whole_output split_output(std::string_view bytes);

// The run's stdout as the reader has seen it (on the terminal or a pipe),
// or as its file holds it (output_sink::path). Precondition: the program has
// ended, for a file.
whole_output output_of(program_run *run);

// From the run's launch to its reaping: at least the program's lifetime.
std::chrono::nanoseconds lifetime_of(const program_run *run);

// Every line is a whole task line, none is left unfinished, and no task
// printed more lines than its grid had activations in `lifetime`: a line
// written twice shows as one too many.
testing::AssertionResult whole_and_once(const whole_output &out, std::chrono::nanoseconds lifetime);

// A test of one program run whose rule is that the program prints only
// task lines and nothing on stderr, and ends with status 0 at "q". The
// test starts `run`. TearDown types "q" at a program still running and
// expects status 0 (a test that ends the program its own way checks that
// end itself), then checks the whole output, its end included. A fatal
// failure or a skip leaves the run as it stands.
class ProgramTest : public testing::Test {
  protected:
    void TearDown() override;

    program_run run;
};

// A ProgramTest of a table's rows.
template <typename Row>
class ProgramTableTest : public ProgramTest, public testing::WithParamInterface<Row> {
};

// A ProgramTableTest on a program started as it is and running in mode 0.
template <typename Row> class StartedProgramTest : public ProgramTableTest<Row> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(started_in_mode0(&this->run));
    }
};

} // namespace e2e
