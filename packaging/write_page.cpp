// SPDX-License-Identifier: MIT
// Writes the manual page from its template, man/rtmodes.1.in. It is linked
// with src/main.cpp itself, so the task table and every other fact of the
// task set that the page states come from the tables and the descriptor that
// the program is compiled with, and a change of them reaches the page at the
// next build.
//
//   write_page TEMPLATE OUTPUT [NAME=VALUE...]
//
// Each field @NAME@ of the template (capitals, digits and underscores between
// two at signs) is replaced by its value: the NAME=VALUE arguments (the
// build's own, such as the version and the date) or one of the facts below.
// Exit status 1, with the reason on stderr, when the template names a field
// that has no value, or a file cannot be read or written: then the build
// stops, and no page is left behind.

#include "configuration.h"
#include "task.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

using field_values = std::map<std::string, std::string>;

constexpr int US_PER_MS = 1000;
constexpr int US_PER_S = 1000000;

// The console's command for each mode, as COMMANDS in the page states them.
constexpr const char *MODE_KEYS[] = {"a", "b"};
static_assert(std::size(MODE_KEYS) == NUM_MODES, "a command key for every mode");

// stdio's buffer for a pipe: the size of the chunks in which lines arrive there.
constexpr double PIPE_CHUNK_BYTES = 4096;

// A period of `us` microseconds as the page writes it, in milliseconds where
// they are whole ("100 ms"), else in microseconds; `space` goes between the
// number and the unit.
std::string period_text(int32_t us, const char *space)
{
    if (us % US_PER_MS == 0) {
        return std::to_string(us / US_PER_MS) + space + "ms";
    }
    return std::to_string(us) + space + "\\(mcs";
}

// The tbl(1) description and rows of the task table: one row a task, one
// column a mode.
std::string task_table()
{
    std::string head = "Task|Period|Priority";
    std::string head_format = "l l l";
    std::string row_format = "n l n";
    for (int m = 0; m < NUM_MODES; ++m) {
        head += "|Mode " + std::to_string(m);
        head_format += " l";
        row_format += " l";
    }
    std::string table = "tab(|);\n" + head_format + "\n" + row_format + " .\n" + head + "\n_";
    for (const task_info &task : tasks) {
        table += "\n" + std::to_string(task.id) + "|" + period_text(task.period_us, " ") + "|" +
                 std::to_string(task.priority);
        for (int m = 0; m < NUM_MODES; ++m) {
            table += modes.active[task.id][m] != 0 ? "|runs" : "|suspended";
        }
    }
    return table;
}

// The highest SCHED_FIFO priority that any thread asks for: the rtprio limit
// that grants every request.
int32_t highest_priority()
{
    int32_t highest = manager_info.priority;
    for (const task_info &task : tasks) {
        highest = std::max(highest, task.priority);
    }
    return highest;
}

// The first mode that runs task `id`, or -1 if none does.
int first_mode_running(int32_t id)
{
    for (int m = 0; m < NUM_MODES; ++m) {
        if (modes.active[id][m] != 0) {
            return m;
        }
    }
    return -1;
}

// The task that the page's examples show: the first that the start mode
// suspends and another mode runs, for it shows what a mode does; else the
// first task.
const task_info &example_task()
{
    for (const task_info &task : tasks) {
        if (modes.active[task.id][modes.current_mode] == 0 && first_mode_running(task.id) >= 0) {
            return task;
        }
    }
    return tasks[0];
}

// What a reader of the example task's lines sees at the start, as a sentence.
std::string example_task_start(const task_info &task)
{
    const std::string id = std::to_string(task.id);
    const std::string start = std::to_string(modes.current_mode);
    if (modes.active[task.id][modes.current_mode] != 0) {
        return "Mode " + start + " runs task " + id + ": its lines show from the start.";
    }
    const int mode = first_mode_running(task.id);
    return "Mode " + start + " suspends task " + id + ": nothing shows until\n.B " +
           MODE_KEYS[mode] + "\nis typed.";
}

// How long the tasks of the start mode take to fill one pipe chunk, in whole
// seconds, at least 1: how late their lines arrive in a pipe.
long seconds_per_chunk()
{
    double bytes_per_s = 0;
    for (const task_info &task : tasks) {
        if (modes.active[task.id][modes.current_mode] != 0) {
            const std::string line = "Task " + std::to_string(task.id) + ": sto eseguendo " +
                                     std::to_string(task.period_us) + "\n";
            bytes_per_s += static_cast<double>(line.size()) * US_PER_S / task.period_us;
        }
    }
    if (bytes_per_s <= 0) {
        return 0;
    }
    return std::max(1L, std::lround(PIPE_CHUNK_BYTES / bytes_per_s));
}

// The facts of the task set that the page states, by field name.
field_values program_facts()
{
    int32_t last_task = 0;
    for (const task_info &task : tasks) {
        last_task = std::max(last_task, task.id);
    }
    const task_info &example = example_task();
    return {
        {"TASK_TABLE", task_table()},
        {"LAST_TASK", std::to_string(last_task)},
        {"START_MODE", std::to_string(modes.current_mode)},
        {"POLL_PERIOD", period_text(manager_info.period_us, "\\~")},
        {"MANAGER_PRIORITY", std::to_string(manager_info.priority)},
        {"MANAGER_PRIORITY_AFTER_CHANGE", std::to_string(MANAGER_PRIORITY_AFTER_CHANGE)},
        {"HIGHEST_PRIORITY", std::to_string(highest_priority())},
        {"EXAMPLE_TASK", std::to_string(example.id)},
        {"EXAMPLE_PERIOD_US", std::to_string(example.period_us)},
        {"EXAMPLE_TASK_START", example_task_start(example)},
        {"SECONDS_PER_CHUNK", std::to_string(seconds_per_chunk())},
    };
}

bool is_field_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `text` with every @NAME@ replaced by its value. An at sign that does not
// open a field is kept. Result: false, with the unknown name in *unknown,
// when a field has no value.
bool fill(const std::string &text, const field_values &values, std::string *filled,
          std::string *unknown)
{
    filled->clear();
    size_t at = 0;
    for (size_t open = text.find('@'); open != std::string::npos; open = text.find('@', at)) {
        size_t close = open + 1;
        while (close < text.size() && is_field_char(text[close])) {
            ++close;
        }
        if (close == open + 1 || close >= text.size() || text[close] != '@') {
            *filled += text.substr(at, open + 1 - at);
            at = open + 1;
            continue;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        const auto value = values.find(name);
        if (value == values.end()) {
            *unknown = name;
            return false;
        }
        *filled += text.substr(at, open - at) + value->second;
        at = close + 1;
    }
    *filled += text.substr(at);
    return true;
}

// The line of `text` on which byte `offset` lies, from 1.
long line_of(const std::string &text, size_t offset)
{
    return 1 + std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n');
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: write_page TEMPLATE OUTPUT [NAME=VALUE...]\n";
        return 1;
    }
    field_values values = program_facts();
    for (int i = 3; i < argc; ++i) {
        const std::string argument = argv[i];
        const size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::cerr << "write_page: " << argument << ": not NAME=VALUE\n";
            return 1;
        }
        values[argument.substr(0, equals)] = argument.substr(equals + 1);
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    if (in.is_open()) {
        text << in.rdbuf();
    }
    if (!in.is_open() || in.bad()) {
        std::cerr << "write_page: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string page;
    std::string unknown;
    if (!fill(text.str(), values, &page, &unknown)) {
        std::cerr << argv[1] << ":" << line_of(text.str(), text.str().find("@" + unknown + "@"))
                  << ": write_page: no value for the field @" << unknown << "@\n";
        return 1;
    }
    std::ofstream out(argv[2]);
    out << page;
    out.close();
    if (!out) {
        std::cerr << "write_page: cannot write " << argv[2] << "\n";
        // A partial page must not be taken for a whole one by the next build.
        static_cast<void>(std::remove(argv[2]));
        return 1;
    }
    return 0;
}
