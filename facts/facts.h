// SPDX-License-Identifier: MIT
// The program's facts as one plain value, and what follows from them,
// computed here once. The fact writer (write_facts.cpp) applies these
// functions to the program's own facts, the tests to their mirror
// (tests/support/program_facts.h), so the tests' expectations never come
// from the program they judge. Not part of the program.
#pragma once

#include <string>
#include <vector>

namespace facts {

// stdio's buffer for a pipe or a file: the chunks in which lines arrive there.
inline constexpr int STDIO_CHUNK_BYTES = 4096;

struct task {
    int id;                  // row of the mode table
    int period_us;           // µs
    int priority;            // SCHED_FIFO
    std::vector<int> active; // one cell a mode: 1 runs, 0 suspended
};

struct program_facts {
    std::vector<task> tasks; // in the order of their ids, from 0
    int mode_count;
    int start_mode;           // the mode in force at the start
    int start_requested_mode; // the mode asked for at the start
    int manager_period_us;    // the poll period, µs
    int manager_priority;     // SCHED_FIFO, until the first change
    int manager_priority_after_change;
    std::string line_format; // printf form: the id's %d, then the period's, then "\n"
    std::string task_thread_prefix;
    std::string manager_thread;
};

// The tasks, in increasing order, that run in `mode`, or that do not.
std::vector<int> tasks_active_in(const program_facts &facts, int mode);
std::vector<int> tasks_suspended_in(const program_facts &facts, int mode);

// The tasks that a change from old_mode to new_mode wakes (suspended in the
// old mode, active in the new) or silences (the other way round).
std::vector<int> tasks_woken_by(const program_facts &facts, int old_mode, int new_mode);
std::vector<int> tasks_silenced_by(const program_facts &facts, int old_mode, int new_mode);

// The tasks that run in every mode.
std::vector<int> tasks_in_every_mode(const program_facts &facts);

// The tasks in `ids`, highest priority first (ties in the order given): the
// order in which they run when ready together on one CPU.
std::vector<int> in_priority_order(const program_facts &facts, std::vector<int> ids);

// The task with the highest priority (the first of equals).
int highest_priority_task(const program_facts &facts);

// The highest SCHED_FIFO priority that any thread asks for, the manager's
// included: the rtprio limit that grants every request.
int highest_priority(const program_facts &facts);

int lowest_task_priority(const program_facts &facts);

// A period of `us` microseconds as text: "100 ms" where the milliseconds are
// whole, else "250 µs".
std::string period_text(int us);

// The line's text, without its line end, with `id` and `period` in place of
// the two numbers: task_line(facts, "0", "100000"), or a form such as
// "Task <id>: ...".
std::string line_form(const program_facts &facts, const std::string &id, const std::string &period);

// The line that task `id` prints with a period of `period_us`, without the
// line end.
std::string task_line(const program_facts &facts, int id, int period_us);

std::string task_thread_name(const program_facts &facts, int id);

// Seconds for the lines of the tasks of the start mode to fill one stdio
// chunk; 0 when no task runs in the start mode.
double seconds_per_chunk(const program_facts &facts);

// Why these facts are not ones the program can have (a priority outside
// 1..99, a cell not 0 or 1, a start mode that is no mode, a period outside
// 1..1000000 µs, a line format without its two numbers), or empty.
std::string fault(const program_facts &facts);

} // namespace facts
