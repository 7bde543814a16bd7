// SPDX-License-Identifier: MIT
#include "facts.h"

#include <algorithm>

namespace facts {

namespace {

constexpr int US_PER_MS = 1000;
constexpr double US_PER_S = 1e6;
// The messages in task_fault and fault spell these limits out as text (1..99 and 1..1000000), so a
// change to a limit has to be made there too.
constexpr int LOWEST_FIFO_PRIORITY = 1;
constexpr int HIGHEST_FIFO_PRIORITY = 99;
constexpr int LONGEST_PERIOD_US = 1000000;

// The tasks, in increasing order, whose cells in old_mode and new_mode are
// `in_old` and `in_new`.
std::vector<int> tasks_going(const program_facts &facts, int old_mode, int in_old, int new_mode,
                             int in_new)
{
    std::vector<int> ids;
    for (const task &one : facts.tasks) {
        // at() throws std::out_of_range for a mode past the row's end, and for a negative one too,
        // since the cast turns it into a huge index.
        if (one.active.at(static_cast<size_t>(old_mode)) == in_old &&
            one.active.at(static_cast<size_t>(new_mode)) == in_new) {
            ids.push_back(one.id);
        }
    }
    return ids;
}

// Takes the id as a row index, which holds because task_fault refuses a task whose id differs from
// its row. An id outside the table throws.
const task &task_of(const program_facts &facts, int id)
{
    return facts.tasks.at(static_cast<size_t>(id));
}

// Whether the format holds two %d and no other conversion, and ends the line.
bool line_format_right(const std::string &format)
{
    int numbers = 0;
    // Stepping by 2 passes the whole "%d". Anything else after a '%', such as "%5d", "%%" or a '%'
    // at the very end, fails the comparison.
    for (size_t at = format.find('%'); at != std::string::npos; at = format.find('%', at + 2)) {
        if (format.compare(at, 2, "%d") != 0) {
            return false;
        }
        ++numbers;
    }
    // The first newline must also be the last character, so a second line inside the format is
    // refused.
    return numbers == 2 && format.ends_with('\n') && format.find('\n') == format.size() - 1;
}

bool fifo_priority(int priority)
{
    return priority >= LOWEST_FIFO_PRIORITY && priority <= HIGHEST_FIFO_PRIORITY;
}

// Why task `one`, in row `row`, is not one the program can have, or empty.
std::string task_fault(const task &one, int row, const program_facts &facts)
{
    // Named by row, since the id may be the very thing that is wrong.
    const std::string name = "task " + std::to_string(row);
    if (one.id != row) {
        return name + "'s id is " + std::to_string(one.id) + ", not its row";
    }
    if (!fifo_priority(one.priority)) {
        return name + "'s priority is " + std::to_string(one.priority) +
               ", not a SCHED_FIFO priority (1..99)";
    }
    if (one.period_us < 1 || one.period_us > LONGEST_PERIOD_US) {
        return name + "'s period is " + std::to_string(one.period_us) + " µs, not 1..1000000";
    }
    for (size_t mode = 0; mode < one.active.size(); ++mode) {
        if (one.active[mode] != 0 && one.active[mode] != 1) {
            return name + "'s cell in mode " + std::to_string(mode) + " is " +
                   std::to_string(one.active[mode]) + ", not 0 or 1";
        }
    }
    if (one.active.size() != static_cast<size_t>(facts.mode_count)) {
        return name + " has no cell for every mode";
    }
    return "";
}

} // namespace

// With the same mode on both sides, the two tests in tasks_going read one cell.
std::vector<int> tasks_active_in(const program_facts &facts, int mode)
{
    return tasks_going(facts, mode, 1, mode, 1);
}

std::vector<int> tasks_suspended_in(const program_facts &facts, int mode)
{
    return tasks_going(facts, mode, 0, mode, 0);
}

// A task with cells 1, 0, 1 is woken by a change from mode 1 to mode 2, but not by one from mode 0
// to mode 2, where it was active already.
std::vector<int> tasks_woken_by(const program_facts &facts, int old_mode, int new_mode)
{
    return tasks_going(facts, old_mode, 0, new_mode, 1);
}

std::vector<int> tasks_silenced_by(const program_facts &facts, int old_mode, int new_mode)
{
    return tasks_going(facts, old_mode, 1, new_mode, 0);
}

std::vector<int> tasks_in_every_mode(const program_facts &facts)
{
    std::vector<int> ids;
    for (const task &one : facts.tasks) {
        if (std::all_of(one.active.begin(), one.active.end(), [](int cell) { return cell == 1; })) {
            ids.push_back(one.id);
        }
    }
    return ids;
}

// The larger number comes first, and the stable sort leaves equal priorities in the order given:
// priorities 10, 30, 30 for tasks 0, 1, 2 give 1, 2, 0.
std::vector<int> in_priority_order(const program_facts &facts, std::vector<int> ids)
{
    std::stable_sort(ids.begin(), ids.end(), [&facts](int a, int b) {
        return task_of(facts, a).priority > task_of(facts, b).priority;
    });
    return ids;
}

// Needs at least one task, because front() on an empty list is undefined. On a tie the earliest
// row wins.
int highest_priority_task(const program_facts &facts)
{
    std::vector<int> all;
    for (const task &one : facts.tasks) {
        all.push_back(one.id);
    }
    return in_priority_order(facts, all).front();
}

// Counts the manager at both of its priorities, so the result holds before and after its change.
int highest_priority(const program_facts &facts)
{
    int highest = std::max(facts.manager_priority, facts.manager_priority_after_change);
    for (const task &one : facts.tasks) {
        highest = std::max(highest, one.priority);
    }
    return highest;
}

// Covers the tasks alone, not the manager, and needs a table that isn't empty.
int lowest_task_priority(const program_facts &facts)
{
    int lowest = facts.tasks.front().priority;
    for (const task &one : facts.tasks) {
        lowest = std::min(lowest, one.priority);
    }
    return lowest;
}

// Uses ms only when nothing is lost: 20000 gives "20 ms", 1500 stays "1500 µs".
std::string period_text(int us)
{
    return us % US_PER_MS == 0 ? std::to_string(us / US_PER_MS) + " ms"
                               : std::to_string(us) + " µs";
}

// Takes text, not numbers, so a caller can fill the fields with placeholders as well. The result
// has no newline: "T%d %d\n" with "3" and "500" gives "T3 500".
std::string line_form(const program_facts &facts, const std::string &id, const std::string &period)
{
    std::string line = facts.line_format;
    if (line.ends_with('\n')) {
        line.pop_back();
    }
    const size_t first = line.find("%d");
    if (first == std::string::npos) {
        return line;
    }
    line.replace(first, 2, id);
    // Starts past the inserted id, so that a "%d" within the id's own text isn't taken for the
    // period's field.
    const size_t second = line.find("%d", first + id.size());
    if (second != std::string::npos) {
        line.replace(second, 2, period);
    }
    return line;
}

std::string task_line(const program_facts &facts, int id, int period_us)
{
    return line_form(facts, std::to_string(id), std::to_string(period_us));
}

std::string task_thread_name(const program_facts &facts, int id)
{
    return facts.task_thread_prefix + std::to_string(id);
}

// Adds up the bytes per second of the tasks active in the start mode, at one line per period, and
// divides the chunk by that rate. A 20-byte line every 100000 µs adds 200 bytes per second.
double seconds_per_chunk(const program_facts &facts)
{
    double bytes_per_s = 0;
    for (const int id : tasks_active_in(facts, facts.start_mode)) {
        const int period_us = task_of(facts, id).period_us;
        // The 1 is the newline that line_form took off.
        const size_t line_bytes = task_line(facts, id, period_us).size() + 1;
        bytes_per_s += static_cast<double>(line_bytes) * US_PER_S / period_us;
    }
    // With no task active in the start mode nothing is written, and 0 stands for "no such time"
    // instead of a division by zero.
    return bytes_per_s > 0 ? STDIO_CHUNK_BYTES / bytes_per_s : 0;
}

// Returns the first fault found, or an empty string when the facts hold together. The other
// functions here lean on what it checks: a table with tasks, ids equal to rows, a cell for every
// mode and periods above zero.
std::string fault(const program_facts &facts)
{
    const auto a_mode = [&facts](int mode) { return mode >= 0 && mode < facts.mode_count; };
    if (facts.tasks.empty() || facts.mode_count < 1) {
        return "no task or no mode";
    }
    for (size_t row = 0; row < facts.tasks.size(); ++row) {
        std::string wrong = task_fault(facts.tasks[row], static_cast<int>(row), facts);
        if (!wrong.empty()) {
            return wrong;
        }
    }
    if (!a_mode(facts.start_mode) || !a_mode(facts.start_requested_mode)) {
        return "a start mode is not a column of the mode table";
    }
    if (!fifo_priority(facts.manager_priority) ||
        !fifo_priority(facts.manager_priority_after_change)) {
        return "a priority of the manager is not a SCHED_FIFO priority (1..99)";
    }
    if (facts.manager_period_us < 1 || facts.manager_period_us > LONGEST_PERIOD_US) {
        return "the poll period is not 1..1000000 µs";
    }
    if (!line_format_right(facts.line_format)) {
        return "the line's format is not one line with two %d";
    }
    return "";
}

} // namespace facts
