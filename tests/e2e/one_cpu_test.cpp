// SPDX-License-Identifier: MIT
// The program pinned to one CPU, where the priorities of its threads
// compete: real-time work below every task holds none of them up, not even
// through the mode lock; tasks due together print in priority order; a
// non-real-time hog moves no grid and delays no mode change.

#include "checks.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace e2e;
using namespace rtmodes_facts;
using namespace std::chrono_literals;
using rtmodes_test::realtime_now;
using rtmodes_test::scaled;
using std::chrono::milliseconds;

// Below every task and above the manager after its first change.
constexpr int LOAD_PRIORITY = 10;

// Above the program, on another CPU: the test's own sleeps end on time.
constexpr int TEST_THREAD_PRIORITY = 30;

// On a CPU that real-time work keeps busy the kernel still runs the other
// threads there for a share of every second, ahead of every real-time
// thread: 50 ms by default, whether by real-time throttling
// (sched_rt_runtime_us) or by the fair server of newer kernels. One
// second's share may come at its end and the next one's at its start, back
// to back, when other threads are busy on that CPU too (a loaded machine):
// a task can be held up by two shares on top of the usual lateness. That
// still lies far below a change held up by the lock until the load ends.
constexpr milliseconds NON_REAL_TIME_SHARE{50};
milliseconds one_cpu_lateness()
{
    return lateness() + scaled(2 * NON_REAL_TIME_SHARE);
}

// The bench's bounded busy loop (busy_load), pinned to one CPU: it ends
// by itself after its span, and the test ends it by its PID before that, at
// the latest when the object goes.
struct busy_load {
    pid_t pid = -1;
    instant ends_at{};

    busy_load() = default;
    busy_load(const busy_load &) = delete;
    busy_load &operator=(const busy_load &) = delete;
    ~busy_load()
    {
        stop();
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// Why a test that needs the load skips when the build has none.
constexpr const char *NO_LOAD_REASON =
    "the bench's busy_load is not built here (configured with RTMODES_BUILD_BENCH=OFF)";

bool load_built()
{
    return RTMODES_BUSY_LOAD[0] != '\0';
}

// Starts busy_load on `cpu` for `span`, at SCHED_FIFO `fifo_priority`, or
// under the default policy when it is 0, and waits until it holds both.
testing::AssertionResult start_load(busy_load *load, int cpu, int fifo_priority, milliseconds span)
{
    rtmodes_test::spawn_request request;
    request.command = {RTMODES_BUSY_LOAD, "--seconds",
                       std::to_string(static_cast<double>(span.count()) / 1000.0), "--cpu",
                       std::to_string(cpu)};
    if (fifo_priority > 0) {
        request.command.insert(request.command.end(), {"--fifo", std::to_string(fifo_priority)});
    }
    request.environment = rtmodes_test::child_environment(false);
    int ready[2] = {-1, -1};
    if (!rtmodes_test::make_pipe(ready)) {
        return testing::AssertionFailure() << "pipe for the load failed";
    }
    request.output = {rtmodes_test::stream_kind::descriptor, ready[1], false};
    rtmodes_test::spawned_child child;
    std::string why;
    const bool started = rtmodes_test::spawn(request, &child, &why);
    rtmodes_test::close_fd(&ready[1]);
    const std::string answer = started ? rtmodes_test::read_line(ready[0]) : "";
    rtmodes_test::close_fd(&ready[0]);
    if (!started) {
        return testing::AssertionFailure() << "cannot start the load: " << why;
    }
    load->pid = child.pid;
    load->ends_at = realtime_now() + span;
    if (answer != "ready\n") {
        load->stop();
        return testing::AssertionFailure()
               << RTMODES_BUSY_LOAD << " cannot take CPU " << cpu << " and FIFO priority "
               << fifo_priority << " (0: the default policy)";
    }
    return testing::AssertionSuccess();
}

// When threads of the program ran, seen from another CPU as growth of their
// CPU time in /proc/PID/task/TID/schedstat, every millisecond where reading
// them takes far less. A line's arrival can lag behind its task on a CPU kept
// busy by real-time work, for the kernel worker that carries it to the
// test's end of the terminal may be waiting there; this shows when the
// thread itself ran. The sampler runs at the test thread's real-time
// priority, so it never loops without sleeping: a sample that overran its
// interval is followed by a sleep as long as the sample took, and the
// missed intervals are skipped, never caught up. It holds its CPU half the
// time at most, whatever that CPU's speed, and leaves the rest of the
// machine (the reader, the kernel's workers) the other half.
struct activity_sampler {
    std::vector<pid_t> tids;
    std::vector<std::vector<instant>> ran; // per tid: samples at which it had run
    std::vector<instant> samples;          // when each sample was taken
    std::atomic<bool> stop{false};
    std::thread sampler;

    activity_sampler(pid_t pid, std::vector<pid_t> watched)
        : tids(std::move(watched)), ran(tids.size()), sampler([this, pid] { sample(pid); })
    {
    }
    activity_sampler(const activity_sampler &) = delete;
    activity_sampler &operator=(const activity_sampler &) = delete;
    ~activity_sampler()
    {
        finish();
    }

    // Stops sampling; `ran` may be read from then on.
    void finish()
    {
        stop = true;
        if (sampler.joinable()) {
            sampler.join();
        }
    }

    void sample(pid_t pid)
    {
        constexpr std::chrono::nanoseconds INTERVAL = milliseconds{1};
        std::vector<long long> last(tids.size(), -1);
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            const auto began = std::chrono::steady_clock::now();
            samples.push_back(realtime_now());
            for (size_t k = 0; k < tids.size(); ++k) {
                const long long cpu = rtmodes_test::thread_cpu_ns(pid, tids[k]);
                if (last[k] >= 0 && cpu > last[k]) {
                    ran[k].push_back(realtime_now());
                }
                last[k] = cpu;
            }
            const auto ended = std::chrono::steady_clock::now();
            next += INTERVAL;
            if (next < ended + (ended - began)) {
                next = ended + (ended - began);
            }
            std::this_thread::sleep_until(next);
        }
    }
};

// The longest time between two successive samples in [from, to): how long
// a thread could have run unseen, or a pause lasted, without the sampler
// telling.
std::chrono::nanoseconds longest_sample_gap(const std::vector<instant> &samples, instant from,
                                            instant to)
{
    std::chrono::nanoseconds longest{0};
    for (size_t k = 1; k < samples.size(); ++k) {
        if (samples[k] > from && samples[k - 1] < to) {
            longest = std::max(longest, samples[k] - samples[k - 1]);
        }
    }
    return longest;
}

// The longest time between two successive runs in [from, to), counting
// from `from` and up to `to`.
std::chrono::nanoseconds longest_pause(const std::vector<instant> &runs, instant from, instant to)
{
    std::chrono::nanoseconds longest{0};
    instant previous = from;
    for (const instant run : runs) {
        if (run >= from && run < to) {
            longest = std::max(longest, run - previous);
            previous = run;
        }
    }
    return std::max(longest, to - previous);
}

// The first run at or after `from`, or instant::max().
instant first_run_from(const std::vector<instant> &runs, instant from)
{
    for (const instant run : runs) {
        if (run >= from) {
            return run;
        }
    }
    return instant::max();
}

// The longest time between two successive lines of task `id` in [from, to).
std::chrono::nanoseconds longest_gap(const std::vector<output_line> &lines, int id, instant from,
                                     instant to)
{
    const std::vector<instant> times = times_of(lines, id, from, to);
    std::chrono::nanoseconds longest{0};
    for (size_t k = 1; k < times.size(); ++k) {
        longest = std::max(longest, times[k] - times[k - 1]);
    }
    return longest;
}

class OneCpuTest : public ProgramTest {
  protected:
    void SetUp() override
    {
        // Kept for TearDown: a program that a later test of this process
        // starts would inherit the test thread's policy and CPUs.
        pthread_getschedparam(pthread_self(), &own_policy, &own_param);
        sched_getaffinity(0, sizeof own_cpus, &own_cpus);
        if (!rtmodes_test::fifo_allowed()) {
            GTEST_SKIP() << rtmodes_test::NO_FIFO_REASON;
        }
        if (!two_cpus_usable()) {
            GTEST_SKIP() << "needs two usable CPUs: one for the program, another for the test "
                            "and its reader";
        }
        launch_options options;
        options.one_cpu = true;
        ASSERT_TRUE(launched(&run, options));
        keep_off_program_cpu(&run);
        rtmodes_test::take_fifo(TEST_THREAD_PRIORITY);
        ASSERT_TRUE(mode0_running(&run));
    }

    void TearDown() override
    {
        ProgramTest::TearDown();
        end_program(&run);
        pthread_setschedparam(pthread_self(), own_policy, &own_param);
        sched_setaffinity(0, sizeof own_cpus, &own_cpus);
    }

    // What a failure message needs besides its own figures.
    std::string context()
    {
        return "program pinned to CPU " + std::to_string(run.cpu) +
               "; timing tolerances scale with RTMODES_TEST_SLACK (now " +
               std::to_string(rtmodes_test::slack()) + "); " + report(&run);
    }

    int own_policy = SCHED_OTHER;
    sched_param own_param{};
    cpu_set_t own_cpus{};
};

// A FIFO load below every task, on the program's CPU, while "b" is applied:
// the manager drops below it holding the mode lock and the load preempts
// it. The first task to ask the mode lends the manager its priority, so the
// change completes by the highest task's next activation, and that task
// keeps its grid all through the load.
TEST_F(OneCpuTest, ARealTimeLoadBelowTheTasksHoldsNoneUpThroughTheModeLock)
{
    if (rtmodes_test::under_emulator()) {
        GTEST_SKIP() << EMULATED_SCHEDULING_REASON;
    }
    if (!load_built()) {
        GTEST_SKIP() << NO_LOAD_REASON;
    }
    constexpr milliseconds LOAD_SPAN{3000};
    // "b" wakes these; those in every mode run on, the highest among them.
    const std::vector<int> woken = tasks_woken_by(0, 1);
    const std::vector<int> steady = tasks_in_every_mode();
    ASSERT_NE(std::find(steady.begin(), steady.end(), highest_priority_task()), steady.end())
        << "the highest task is expected to run in every mode";
    // The console (the main thread, whose id is the process's), then the
    // tasks, each at its row of the sampler.
    std::vector<pid_t> watched = {run.pid};
    std::map<int, size_t> row_of;
    const std::vector<rtmodes_test::thread_state> threads = named_threads(run.pid);
    for (const std::vector<int> *ids : {&steady, &woken}) {
        for (int id : *ids) {
            const rtmodes_test::thread_state *thread =
                thread_of(threads, rtmodes_facts::task_thread_name(id));
            ASSERT_NE(thread, nullptr) << "no thread of task " << id << "; " << context();
            row_of[id] = watched.size();
            watched.push_back(thread->tid);
        }
    }
    activity_sampler activity(run.pid, watched);
    ASSERT_TRUE(LOAD_PRIORITY < rtmodes_facts::lowest_task_priority() &&
                LOAD_PRIORITY > rtmodes_facts::MANAGER_PRIORITY_AFTER_CHANGE)
        << "the load's priority " << LOAD_PRIORITY
        << " is not below every task and above the manager after its first change";
    busy_load load;
    const instant from = realtime_now();
    ASSERT_TRUE(start_load(&load, run.cpu, LOAD_PRIORITY, LOAD_SPAN));
    std::this_thread::sleep_for(300ms);
    const instant typed = type(&run, "b\n");
    // Long enough for a broken lock, which holds the change until the load
    // ends, to show in the figures below.
    std::vector<instant> woke;
    const testing::AssertionResult woken_printed =
        each_printed(&run, woken, typed, LOAD_SPAN + start_limit(), &woke);
    while (realtime_now() < load.ends_at) {
        std::this_thread::sleep_for(10ms);
    }
    load.stop();
    const instant load_ended = realtime_now();
    std::this_thread::sleep_for(300ms);
    activity.finish();
    const std::vector<output_line> lines = snapshot(&run);
    const instant to = realtime_now();
    ASSERT_TRUE(woken_printed) << context();
    const instant read_b = first_run_from(activity.ran[0], typed);
    std::vector<std::pair<int, instant>> woken_runs;
    woken_runs.reserve(woken.size());
    for (int id : woken) {
        woken_runs.emplace_back(id, first_run_from(activity.ran[row_of[id]], read_b));
    }

    // The change and several activations of the highest task after it. Later in a long
    // real-time load the kernel's share for other threads (see
    // one_cpu_lateness) can stop every task alike, lock or no lock.
    constexpr int SETTLE_PERIODS = 5;
    const instant settled =
        read_b + MANAGER_PERIOD + SETTLE_PERIODS * period_of(highest_priority_task());
    const std::vector<instant> &highest_ran = activity.ran[row_of[highest_priority_task()]];
    // The figures go to the test report (ctest --output-junit, or
    // --gtest_output=xml), passing or failing.
    const std::string highest = "task" + std::to_string(highest_priority_task());
    RecordProperty(highest + "_longest_pause_to_settled_ms",
                   std::to_string(in_ms(longest_pause(highest_ran, from, settled))));
    RecordProperty("settled_after_change_ms", std::to_string(in_ms(settled - read_b)));
    RecordProperty(highest + "_longest_pause_whole_run_ms",
                   std::to_string(in_ms(longest_pause(highest_ran, from, to))));
    RecordProperty(highest + "_longest_line_gap_ms",
                   std::to_string(in_ms(longest_gap(lines, highest_priority_task(), from, to))));
    RecordProperty("console_read_b_after_typed_ms", std::to_string(in_ms(read_b - typed)));
    // What the sampler could not see: on a slow CPU a sample takes longer,
    // and the gaps between samples widen every figure it gives.
    const std::chrono::nanoseconds unseen = longest_sample_gap(activity.samples, from, to);
    RecordProperty("longest_sample_gap_ms", std::to_string(in_ms(unseen)));
    for (size_t k = 0; k < woken.size(); ++k) {
        const std::string task = "task" + std::to_string(woken[k]);
        RecordProperty(task + "_ran_after_read_b_ms",
                       std::to_string(in_ms(woken_runs[k].second - read_b)));
        RecordProperty(task + "_line_after_typed_ms", std::to_string(in_ms(woke[k] - typed)));
    }

    // The console has no real-time priority: the load leaves it a share
    // only, so "b" may wait that long to be read; it is still read while
    // the load runs.
    ASSERT_LT(read_b, load.ends_at) << "the console read \"b\" only after the load; " << context();
    // From there the manager's next poll applies it; at the change the
    // manager drops below the load, and the first task to ask the mode
    // lends it its priority: the woken tasks run by the highest task's
    // next activation.
    const std::chrono::nanoseconds tolerance = one_cpu_lateness() + unseen;
    const std::chrono::nanoseconds bound =
        MANAGER_PERIOD + period_of(highest_priority_task()) + tolerance;
    const auto tolerance_text = [&] {
        return std::to_string(one_cpu_lateness().count()) + " ms, and " +
               std::to_string(in_ms(unseen)) + " ms of the sampler's longest gap";
    };
    for (const auto &[id, ran] : woken_runs) {
        EXPECT_LE(ran - read_b, bound)
            << "task " << id << " ran " << in_ms(ran - read_b)
            << " ms after the console read \"b\", not by the manager's next poll and task "
            << highest_priority_task() << "'s next activation after it (" << MANAGER_PERIOD.count()
            << " + " << in_ms(period_of(highest_priority_task())) << " + " << tolerance_text()
            << "); " << context();
    }
    for (int id : steady) {
        const std::chrono::nanoseconds pause =
            longest_pause(activity.ran[row_of[id]], from, settled);
        EXPECT_LE(pause, period_of(id) + tolerance)
            << "task " << id << " paused " << in_ms(pause)
            << " ms at most between two runs, from the load's start to " << in_ms(settled - read_b)
            << " ms after the console read \"b\" (the load ran " << in_ms(load_ended - from)
            << " ms; \"b\" typed at " << in_ms(typed - from) << " ms, read at "
            << in_ms(read_b - from) << " ms), bound its period and " << tolerance_text() << "; "
            << context();
        EXPECT_GE(times_of(lines, id, from, to).size(), periods_between(from, to, id) - 1)
            << "task " << id << " lost lines; " << context();
    }
}

// The ids of the lines in [from, to), in the order they came out.
std::vector<int> ids_in(const std::vector<output_line> &lines, instant from, instant to)
{
    std::vector<int> ids;
    for (const output_line &line : lines) {
        int id = -1;
        if (line.at >= from && line.at < to && parse_task_line(line.text, &id)) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::string listed(const std::vector<int> &ids)
{
    std::string text;
    for (int id : ids) {
        text += " " + std::to_string(id);
    }
    return text;
}

// After the process is held with SIGSTOP every task is overdue at SIGCONT,
// each by the activations its grid placed in the hold: on one CPU the
// highest task prints first, every task prints one line per overdue
// activation, and no task prints two lines in a row while a task above it
// is still owed one. Between two of its overdue activations a task does
// sleep, on a time already past, until the timer's interrupt wakes it, and
// a slow CPU lets the tasks below it print in that gap; but the interrupt
// that ends a lower task's own gap wakes every overdue sleeper at once,
// and the higher one runs first. (At launch the first lines are due
// together too, but each task starts under the default policy and raises
// its own priority: on a slow CPU they come in the order the new threads
// first get the CPU, which the design leaves open. Only that every task of
// the start mode prints is judged there.)
TEST_F(OneCpuTest, TasksDueTogetherPrintInPriorityOrder)
{
    if (rtmodes_test::under_emulator()) {
        GTEST_SKIP() << EMULATED_SCHEDULING_REASON;
    }
    constexpr milliseconds HOLD{1200};
    constexpr milliseconds OFF_GRID{20}; // from the highest task's grid points, to stop and go on
    const std::vector<output_line> start = snapshot(&run);
    const std::vector<int> first_ids = ids_in(start, run.launched_at, instant::max());
    const std::vector<int> mode0 =
        rtmodes_facts::in_priority_order(tasks_active_in(rtmodes_facts::START_MODE));
    for (int id : mode0) {
        ASSERT_NE(std::find(first_ids.begin(), first_ids.end(), id), first_ids.end())
            << "task " << id << " has not printed since launch; lines:" << listed(first_ids) << "; "
            << context();
    }

    // Stop and go on away from every grid point: the tasks all started
    // within a few milliseconds, so their grid points fall with the highest
    // task's. Each grid is that of its least late line so far, so a line
    // held back in delivery moves none of them.
    std::this_thread::sleep_for(250ms);
    const std::vector<output_line> before_stop = snapshot(&run);
    const auto grid_of = [&](int id) {
        const std::vector<instant> times = times_of(before_stop, id);
        return times.empty() ? instant::max() : grid_base(times, times.size(), period_of(id));
    };
    const instant highest_grid = grid_of(highest_priority_task());
    ASSERT_NE(highest_grid, instant::max()) << context();
    instant stop_at = highest_grid + OFF_GRID;
    while (stop_at < realtime_now()) {
        stop_at += period_of(highest_priority_task());
    }
    std::this_thread::sleep_for(stop_at - realtime_now());
    stop_at = realtime_now();
    send_signal(&run, SIGSTOP);
    std::this_thread::sleep_for(stop_at + HOLD - realtime_now());
    // Every line written before the stop is out by now.
    const std::vector<output_line> held = snapshot(&run);
    const instant continued = realtime_now();
    send_signal(&run, SIGCONT);
    std::this_thread::sleep_for(300ms);

    // Owed at SIGCONT: each grid point up to it that has no line yet. That
    // counts an activation due just before the stop, which a slow CPU had
    // not printed when the stop came, with those due in the hold.
    std::vector<int> expected;
    for (int id : mode0) {
        const instant grid = grid_of(id);
        ASSERT_NE(grid, instant::max()) << context();
        const long long due = (continued - grid) / period_of(id) + 1;
        const long long printed = static_cast<long long>(times_of(held, id).size());
        expected.insert(expected.end(), static_cast<size_t>(std::max(0LL, due - printed)), id);
    }
    // The lines after SIGCONT. On a slow CPU the catch-up can outlast the
    // next grid point, so a task's own next activations may come among
    // them: each task prints its owed lines and at most those activations.
    const std::vector<output_line> after = snapshot(&run);
    const instant seen = realtime_now();
    const std::vector<int> resumed = ids_in(after, continued, instant::max());
    std::map<int, long long> owed; // per task: overdue activations not yet printed
    for (int id : mode0) {
        owed[id] = std::count(expected.begin(), expected.end(), id);
    }
    // The lines up to the last one owed: the catch-up.
    std::vector<int> burst;
    std::map<int, long long> left = owed;
    for (int id : resumed) {
        if (std::all_of(left.begin(), left.end(), [](const auto &o) { return o.second <= 0; })) {
            break;
        }
        burst.push_back(id);
        --left[id];
    }
    const std::string figures =
        "lines after SIGCONT, in the order they came out:" + listed(resumed) +
        "; owed, one per overdue activation:" + listed(expected) + "; held " +
        std::to_string(in_ms(continued - stop_at)) + " ms; " + context();
    ASSERT_FALSE(burst.empty()) << figures;
    EXPECT_EQ(burst.front(), mode0.front()) << "the highest task is not first; " << figures;
    for (int id : mode0) {
        const std::chrono::nanoseconds period = period_of(id);
        const long long later = (seen - grid_of(id)) / period - (continued - grid_of(id)) / period;
        const long long printed = std::count(resumed.begin(), resumed.end(), id);
        EXPECT_GE(printed, owed[id]) << "task " << id << " lost an owed line; " << figures;
        EXPECT_LE(printed, owed[id] + later)
            << "task " << id << " printed more than its owed lines and its " << later
            << " activations since; " << figures;
    }
    for (size_t k = 0; k < burst.size(); ++k) {
        const int id = burst[k];
        if (k > 0 && burst[k - 1] == id) {
            for (int above : mode0) {
                if (above == id) {
                    break;
                }
                EXPECT_LE(owed[above], 0)
                    << "line " << k << ": task " << id << " printed twice in a row while task "
                    << above << " was owed " << owed[above] << " more; " << figures;
            }
        }
        --owed[id];
    }
}

// A hog without a real-time policy, on the program's CPU, gets what the
// program's real-time threads leave: every grid holds, and "b" and "a"
// are each applied within one poll.
TEST_F(OneCpuTest, ANonRealTimeHogMovesNoGridAndDelaysNoModeChange)
{
    if (!load_built()) {
        GTEST_SKIP() << NO_LOAD_REASON;
    }
    constexpr milliseconds HOG_SPAN{2500};
    busy_load hog;
    const instant from = realtime_now();
    ASSERT_TRUE(start_load(&hog, run.cpu, 0, HOG_SPAN));
    std::this_thread::sleep_for(400ms);
    // One poll, with the console's own delay: it runs beside the hog under
    // the same policy, so the kernel shares the CPU between them.
    const milliseconds within = command_limit();
    instant typed = type(&run, "b\n");
    EXPECT_TRUE(each_printed(&run, tasks_woken_by(0, 1), typed, within)) << "\"b\"; " << context();
    // The tasks that "b" silenced suspend at their next activations; only
    // then does "a" wake them with a line.
    std::this_thread::sleep_for(
        std::chrono::duration_cast<milliseconds>(longest_period(tasks_silenced_by(0, 1))) +
        lateness());
    typed = type(&run, "a\n");
    EXPECT_TRUE(each_printed(&run, tasks_woken_by(1, 0), typed, within)) << "\"a\"; " << context();
    while (realtime_now() < hog.ends_at - milliseconds(100)) {
        std::this_thread::sleep_for(10ms);
    }
    const instant to = realtime_now();
    const bool hog_ran = hog.pid > 0 && waitpid(hog.pid, nullptr, WNOHANG) == 0;
    hog.stop();
    const std::vector<output_line> lines = snapshot(&run);
    EXPECT_TRUE(hog_ran) << "the hog ended early";
    // Each grid from the task's last line before the hog started, so that
    // the first line judged is one the hog cannot have held back: the
    // kernel worker that carries a line out shares the CPU with the hog.
    for (int id : tasks_in_every_mode()) {
        const std::vector<instant> before = times_of(lines, id, run.launched_at, from);
        const instant judged_from = before.size() >= 2 ? before.back() : from;
        EXPECT_TRUE(
            on_grid(lines, id, judged_from, to, lateness(), periods_between(from, to, id) - 1))
            << context();
    }
}

} // namespace
