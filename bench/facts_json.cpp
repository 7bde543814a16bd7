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
    for (const auto &[mark, field] : {std::pair{TASK_MARK, "{task}"},
                                      std::pair{PERIOD_MARK, "{period_us}"}}) {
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

void write_facts(std::FILE *out)
{
    std::fprintf(out, "{\n  \"tasks\": [\n");
    for (int id = 0; id < facts::TASK_COUNT; ++id) {
        const facts::task_fact &task = facts::TASKS[static_cast<size_t>(id)];
        std::fprintf(out, "    {\"id\": %d, \"period_us\": %d, \"priority\": %d, \"modes\": [",
                     task.id, task.period_us, task.priority);
        for (int mode = 0; mode < facts::MODE_COUNT; ++mode) {
            std::fprintf(out, "%s%d", mode == 0 ? "" : ", ", facts::MODE_TABLE[id][mode]);
        }
        std::fprintf(out, "]}%s\n", id + 1 < facts::TASK_COUNT ? "," : "");
    }
    std::fprintf(out,
                 "  ],\n  \"mode_count\": %d,\n  \"start_mode\": %d,\n"
                 "  \"manager\": {\"period_us\": %d, \"priority\": %d, "
                 "\"priority_after_change\": %d, \"thread\": \"%s\"},\n"
                 "  \"task_thread_prefix\": \"%s\",\n  \"line_format\": \"%s\"\n}\n",
                 facts::MODE_COUNT, facts::START_MODE, facts::MANAGER_PERIOD_US,
                 facts::MANAGER_PRIORITY, facts::MANAGER_PRIORITY_AFTER_CHANGE,
                 facts::MANAGER_THREAD_NAME, task_thread_prefix().c_str(), line_format().c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: facts_json OUTPUT.json\n", stderr);
        return 2;
    }
    std::FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    write_facts(out);
    return std::fclose(out) == 0 ? 0 : 2;
}
