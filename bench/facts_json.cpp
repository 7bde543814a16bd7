// SPDX-License-Identifier: MIT
// Writes the program's facts, as the tests state them once in
// tests/support/program_facts.h, as JSON for the bench's Python tools, so
// that the bench keeps no copy of its own.
//
//   facts_json OUTPUT.json
//
// Exit status: 0 once the file is written; 2 on bad arguments or when the
// file cannot be written (with a line on stderr).

#include "program_facts.h"

#include <cstdio>
#include <string>

namespace {

namespace facts = rtmodes_facts;

// The task line's format, with {task} and {period_us} where task_line puts
// the two numbers: found by formatting two numbers that appear nowhere else.
std::string line_format()
{
    constexpr int TASK_MARK = 987654;
    constexpr int PERIOD_MARK = 876543;
    std::string line = facts::task_line(TASK_MARK, PERIOD_MARK);
    for (const auto &[mark, field] :
         {std::pair{TASK_MARK, "{task}"}, std::pair{PERIOD_MARK, "{period_us}"}}) {
        const std::string text = std::to_string(mark);
        line.replace(line.find(text), text.size(), field);
    }
    return line;
}

// The thread name of task `id` with the number taken off: the prefix.
std::string task_thread_prefix()
{
    std::string name = facts::task_thread_name(0);
    return name.substr(0, name.size() - 1);
}

std::string quoted(const std::string &text)
{
    return '"' + text + '"';
}

// "name": value
std::string field(const char *name, const std::string &value)
{
    return quoted(name) + ": " + value;
}

std::string field(const char *name, int value)
{
    return field(name, std::to_string(value));
}

std::string task_json(const facts::task_fact &task)
{
    std::string modes;
    for (int mode = 0; mode < facts::MODE_COUNT; ++mode) {
        modes += (mode == 0 ? "" : ", ") + std::to_string(facts::MODE_TABLE[task.id][mode]);
    }
    return "{" + field("id", task.id) + ", " + field("period_us", task.period_us) + ", " +
           field("priority", task.priority) + ", " + field("modes", "[" + modes + "]") + "}";
}

std::string manager_json()
{
    return "{" + field("period_us", facts::MANAGER_PERIOD_US) + ", " +
           field("priority", facts::MANAGER_PRIORITY) + ", " +
           field("priority_after_change", facts::MANAGER_PRIORITY_AFTER_CHANGE) + ", " +
           field("thread", quoted(facts::MANAGER_THREAD_NAME)) + "}";
}

// The facts as one JSON object, in the form bench/rtbench/facts.py reads.
std::string facts_json()
{
    std::string tasks;
    for (const facts::task_fact &task : facts::TASKS) {
        tasks += (tasks.empty() ? "    " : ",\n    ") + task_json(task);
    }
    const std::string fields[] = {
        field("tasks", "[\n" + tasks + "\n  ]"),
        field("mode_count", facts::MODE_COUNT),
        field("start_mode", facts::START_MODE),
        field("manager", manager_json()),
        field("task_thread_prefix", quoted(task_thread_prefix())),
        field("line_format", quoted(line_format())),
    };
    std::string json;
    for (const std::string &one : fields) {
        json += (json.empty() ? "{\n  " : ",\n  ") + one;
    }
    return json + "\n}\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        static_cast<void>(std::fputs("usage: facts_json OUTPUT.json\n", stderr));
        return 2;
    }
    std::FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    const bool written = std::fputs(facts_json().c_str(), out) >= 0;
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 2;
    }
    return 0;
}
