// SPDX-License-Identifier: MIT
// The README's statements of the program's facts (its task table, the poll
// period, the rtprio limit, the start mode) against the program's own
// tables, linked in from src/main.cpp: a change of the task set that leaves
// the README behind fails here, naming the line and the row to write. The
// manual page needs no such test: the build writes its facts from the same
// tables.

#include "case_table.h"
#include "task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The program's configuration, defined in src/main.cpp.
extern mode_state modes;
extern task_info tasks[NUM_TASKS];
extern task_info manager_info;

namespace {

using rtmodes_test::named_case;

// A task as the README describes it.
struct doc_task {
    int id;
    int period_us;          // µs
    int priority;           // SCHED_FIFO
    std::vector<bool> runs; // one a mode
};

// The facts that the README states.
struct doc_facts {
    std::vector<doc_task> tasks;
    int poll_period_us;   // the manager's period, µs
    int start_mode;       // the mode in force at the start
    int highest_priority; // the rtprio limit that grants every thread its priority
};

doc_facts program_facts()
{
    doc_facts facts{{}, manager_info.period_us, modes.current_mode, manager_info.priority};
    for (const task_info &task : tasks) {
        std::vector<bool> runs;
        runs.reserve(NUM_MODES);
        for (int m = 0; m < NUM_MODES; ++m) {
            runs.push_back(modes.active[task.id][m] != 0);
        }
        facts.tasks.push_back({task.id, task.period_us, task.priority, runs});
        facts.highest_priority = std::max(facts.highest_priority, task.priority);
    }
    return facts;
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The cells of a Markdown table row, "| a | b |" -> {"a", "b"}; empty when
// the line is not a row.
std::vector<std::string> cells_of(const std::string &line)
{
    const std::string row = trimmed(line);
    if (row.size() < 2 || row.front() != '|' || row.back() != '|') {
        return {};
    }
    std::vector<std::string> cells;
    std::stringstream inner(row.substr(1, row.size() - 2));
    for (std::string cell; std::getline(inner, cell, '|');) {
        cells.push_back(trimmed(cell));
    }
    return cells;
}

// A whole number of decimal digits, or nothing.
std::optional<int> whole_number(const std::string &text)
{
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(text);
}

// A duration as the README writes it ("100 ms", "1 s", "500 µs", "0.5 ms")
// in whole microseconds, or nothing.
std::optional<int> duration_us(const std::string &text)
{
    static const std::regex form(R"(([0-9]+)(?:\.([0-9]{1,6}))? ?(µs|ms|s))");
    std::smatch parts;
    if (!std::regex_match(text, parts, form)) {
        return std::nullopt;
    }
    const long long scale = parts[3] == "s" ? 1000000 : parts[3] == "ms" ? 1000 : 1;
    long long us = std::stoll(parts[1]) * scale;
    std::string fraction = parts[2];
    for (long long place = scale / 10; !fraction.empty(); place /= 10) {
        if (place == 0 && fraction.front() != '0') {
            return std::nullopt; // finer than a microsecond
        }
        us += (fraction.front() - '0') * place;
        fraction.erase(0, 1);
    }
    return static_cast<int>(us);
}

std::string period_text(int us)
{
    return us % 1000 == 0 ? std::to_string(us / 1000) + " ms" : std::to_string(us) + " µs";
}

// The row that the README should have for `task`.
std::string row_text(const doc_task &task)
{
    std::string row = "| " + std::to_string(task.id) + " | " + period_text(task.period_us) + " | " +
                      std::to_string(task.priority) + " |";
    for (const bool runs : task.runs) {
        row += runs ? " runs |" : " suspended |";
    }
    return row;
}

// Whether the cells of a row state `task`: each cell by its meaning, so a
// period may be written in any unit.
bool row_states(const std::vector<std::string> &cells, const doc_task &task)
{
    if (cells.size() != 3 + task.runs.size() || whole_number(cells[0]) != task.id ||
        duration_us(cells[1]) != task.period_us || whole_number(cells[2]) != task.priority) {
        return false;
    }
    for (size_t m = 0; m < task.runs.size(); ++m) {
        if (cells[3 + m] != (task.runs[m] ? "runs" : "suspended")) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// What the task table of `text` (a Markdown file named `file`) gets wrong
// against `facts`, one message a row, each starting "file:line:". The table
// is the one whose header row begins "| Task | Period |".
std::vector<std::string> table_disagreements(const std::string &file, const std::string &text,
                                             const doc_facts &facts)
{
    const std::vector<std::string> lines = lines_of(text);
    std::vector<std::string> header = {"Task", "Period", "`SCHED_FIFO` priority"};
    for (size_t m = 0; m < facts.tasks.front().runs.size(); ++m) {
        header.push_back("Mode " + std::to_string(m));
    }
    size_t at = 0;
    while (at < lines.size() &&
           !(cells_of(lines[at]).size() >= 2 && cells_of(lines[at])[0] == "Task" &&
             cells_of(lines[at])[1] == "Period")) {
        ++at;
    }
    if (at == lines.size()) {
        return {file + ": no task table (a table whose header row begins | Task | Period |)"};
    }
    const auto where = [&file](size_t index) { return file + ":" + std::to_string(index + 1); };
    std::vector<std::string> wrong;
    if (cells_of(lines[at]) != header) {
        std::string expected = "|";
        for (const std::string &cell : header) {
            expected += " " + cell + " |";
        }
        wrong.push_back(where(at) + ": the task table's header should read " + expected);
    }
    at += 2; // the header and the separator row
    size_t task = 0;
    for (; at < lines.size() && !cells_of(lines[at]).empty(); ++at, ++task) {
        const std::vector<std::string> cells = cells_of(lines[at]);
        if (task >= facts.tasks.size()) {
            wrong.push_back(where(at) +
                            ": a row the program has no task for: " + trimmed(lines[at]));
        } else if (!row_states(cells, facts.tasks[task])) {
            wrong.push_back(where(at) + ": the row of task " +
                            std::to_string(facts.tasks[task].id) + " reads " + trimmed(lines[at]) +
                            " where the program has " + row_text(facts.tasks[task]));
        }
    }
    for (; task < facts.tasks.size(); ++task) {
        wrong.push_back(where(at) + ": no row for task " + std::to_string(facts.tasks[task].id) +
                        ": " + row_text(facts.tasks[task]));
    }
    return wrong;
}

// A fact that the README's prose states: a pattern whose first group is
// the value, read by `value_of`, and the program's value.
struct prose_fact {
    const char *what;
    const char *pattern; // words separated by \s+, so a line may break anywhere
    std::optional<int> (*value_of)(const std::string &);
    int expected;
    std::string (*text_of)(int);
};

std::string number_text(int value)
{
    return std::to_string(value);
}

std::vector<prose_fact> prose_facts(const doc_facts &facts)
{
    return {
        {"the manager's poll period",
         R"(polls\s+the\s+requested\s+mode\s+every\s+([0-9.]+\s*(?:µs|ms|s))(?![A-Za-z]))",
         [](const std::string &text) {
             return duration_us(std::regex_replace(text, std::regex(R"(\s+)"), " "));
         },
         facts.poll_period_us, period_text},
        {"the rtprio limit that grants every thread its priority",
         R"(`rtprio`\s+limit\s+of\s+at\s+least\s+(\S+?)[.,;]?\s)", whole_number,
         facts.highest_priority, number_text},
        {"the start mode", R"(starts\s+in\s+mode\s+(\S+?)[.,;]?\s)", whole_number, facts.start_mode,
         number_text},
    };
}

// What the prose of `text` states wrongly against `facts`, one message a
// statement, each starting "file:line:"; a fact that the text never states
// is wrong too, so that a rewording cannot drop its check unseen.
std::vector<std::string> prose_disagreements(const std::string &file, const std::string &text,
                                             const doc_facts &facts)
{
    std::vector<std::string> wrong;
    for (const prose_fact &fact : prose_facts(facts)) {
        const std::regex pattern(fact.pattern);
        int stated = 0;
        for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern);
             match != std::sregex_iterator(); ++match, ++stated) {
            if (fact.value_of((*match)[1]) == fact.expected) {
                continue;
            }
            const long line = 1 + std::count(text.begin(), text.begin() + match->position(), '\n');
            wrong.push_back(file + ":" + std::to_string(line) + ": " + fact.what + " reads \"" +
                            std::regex_replace(match->str(), std::regex(R"(\s+)"), " ") +
                            "\" where the program has " + fact.text_of(fact.expected));
        }
        if (stated == 0) {
            wrong.push_back(file + ": states nowhere " + fact.what + ": no text matches \"" +
                            fact.pattern + "\"");
        }
    }
    return wrong;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

std::string read_file(const char *path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ReadmeFacts, TheTaskTableIsTheProgramsOwn)
{
    const std::string readme = read_file(RTMODES_README);
    ASSERT_FALSE(readme.empty()) << "cannot read " << RTMODES_README;
    const std::vector<std::string> wrong =
        table_disagreements("README.md", readme, program_facts());
    EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

TEST(ReadmeFacts, TheProseStatesTheProgramsFacts)
{
    const std::string readme = read_file(RTMODES_README);
    ASSERT_FALSE(readme.empty()) << "cannot read " << RTMODES_README;
    const std::vector<std::string> wrong =
        prose_disagreements("README.md", readme, program_facts());
    EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

// The checks themselves, on small documents against a task set of two, so
// that a check that finds nothing cannot pass for one that finds all well.
doc_facts two_tasks()
{
    return {{{0, 100000, 20, {true, true}}, {1, 250, 19, {true, false}}}, 50000, 0, 21};
}

constexpr const char *GOOD_TABLE = "Intro\n"
                                   "\n"
                                   "| Task | Period | `SCHED_FIFO` priority | Mode 0 | Mode 1 |\n"
                                   "|---|---|---|---|---|\n"
                                   "| 0 | 100 ms | 20 | runs | runs |\n"
                                   "| 1 | 250 µs | 19 | runs | suspended |\n"
                                   "\n"
                                   "More text\n";

struct TableCase : named_case {
    std::string from; // a line of GOOD_TABLE...
    std::string to;   // ...changed into this
    std::vector<std::string> expected;
};

std::string changed(const std::string &text, const std::string &from, const std::string &to)
{
    std::string result = text;
    if (!from.empty()) {
        result.replace(result.find(from), from.size(), to);
    }
    return result;
}

class TaskTableCheck : public testing::TestWithParam<TableCase> {};

TEST_P(TaskTableCheck, NamesTheLineAndTheRow)
{
    const TableCase &row = GetParam();
    EXPECT_EQ(table_disagreements("doc.md", changed(GOOD_TABLE, row.from, row.to), two_tasks()),
              row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TaskTableCheck,
    testing::Values(
        TableCase{{"agrees"}, "", "", {}},
        TableCase{{"same_period_in_another_unit"}, "| 0 | 100 ms |", "| 0 | 0.1 s |", {}},
        TableCase{{"wrong_period"},
                  "| 1 | 250 µs |",
                  "| 1 | 250 ms |",
                  {"doc.md:6: the row of task 1 reads | 1 | 250 ms | 19 | runs | suspended | "
                   "where the program has | 1 | 250 µs | 19 | runs | suspended |"}},
        TableCase{{"wrong_priority"},
                  "| 0 | 100 ms | 20 |",
                  "| 0 | 100 ms | 21 |",
                  {"doc.md:5: the row of task 0 reads | 0 | 100 ms | 21 | runs | runs | "
                   "where the program has | 0 | 100 ms | 20 | runs | runs |"}},
        TableCase{{"wrong_mode_cell"},
                  "19 | runs | suspended |",
                  "19 | runs | runs |",
                  {"doc.md:6: the row of task 1 reads | 1 | 250 µs | 19 | runs | runs | "
                   "where the program has | 1 | 250 µs | 19 | runs | suspended |"}},
        TableCase{{"rows_swapped"},
                  "| 0 | 100 ms | 20 | runs | runs |\n| 1 | 250 µs | 19 | runs | suspended |",
                  "| 1 | 250 µs | 19 | runs | suspended |\n| 0 | 100 ms | 20 | runs | runs |",
                  {"doc.md:5: the row of task 0 reads | 1 | 250 µs | 19 | runs | suspended | "
                   "where the program has | 0 | 100 ms | 20 | runs | runs |",
                   "doc.md:6: the row of task 1 reads | 0 | 100 ms | 20 | runs | runs | "
                   "where the program has | 1 | 250 µs | 19 | runs | suspended |"}},
        TableCase{{"row_missing"},
                  "| 1 | 250 µs | 19 | runs | suspended |\n",
                  "",
                  {"doc.md:6: no row for task 1: | 1 | 250 µs | 19 | runs | suspended |"}},
        TableCase{
            {"row_too_many"},
            "suspended |\n",
            "suspended |\n| 2 | 300 ms | 18 | runs | runs |\n",
            {"doc.md:7: a row the program has no task for: | 2 | 300 ms | 18 | runs | runs |"}},
        TableCase{{"mode_column_missing"},
                  "| Mode 0 | Mode 1 |",
                  "| Mode 0 |",
                  {"doc.md:3: the task table's header should read | Task | Period | `SCHED_FIFO` "
                   "priority | Mode 0 | Mode 1 |"}},
        TableCase{{"no_table"},
                  "| Task | Period |",
                  "| Thread | Period |",
                  {"doc.md: no task table (a table whose header row begins | Task | Period |)"}}),
    rtmodes_test::row_name<TableCase>);

struct ProseCase : named_case {
    std::string text;
    std::vector<std::string> expected_starts; // each message, up to its first quote
};

constexpr const char *GOOD_PROSE = "The program starts in mode 0. A manager\n"
                                   "thread polls the requested mode every\n"
                                   "50 ms. It needs an `rtprio` limit of at least 21.\n";

class ProseCheck : public testing::TestWithParam<ProseCase> {};

TEST_P(ProseCheck, NamesTheLineAndTheFact)
{
    const ProseCase &row = GetParam();
    std::vector<std::string> starts;
    for (const std::string &message : prose_disagreements("doc.md", row.text, two_tasks())) {
        starts.push_back(message.substr(0, message.find('"')));
    }
    EXPECT_EQ(starts, row.expected_starts);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, ProseCheck,
    testing::Values(
        ProseCase{{"agrees"}, GOOD_PROSE, {}},
        ProseCase{{"poll_period_in_another_unit_across_lines"},
                  changed(GOOD_PROSE, "\n50 ms.", "\n0.05\ns."),
                  {}},
        ProseCase{{"wrong_poll_period"},
                  changed(GOOD_PROSE, "50 ms", "20 ms"),
                  {"doc.md:2: the manager's poll period reads "}},
        ProseCase{{"wrong_limit"},
                  changed(GOOD_PROSE, "least 21", "least 20"),
                  {"doc.md:3: the rtprio limit that grants every thread its priority reads "}},
        ProseCase{{"wrong_start_mode_stated_twice"},
                  changed(GOOD_PROSE, "The program", "It starts in mode 1, and the program"),
                  {"doc.md:1: the start mode reads "}},
        ProseCase{{"start_mode_not_stated"},
                  changed(GOOD_PROSE, "starts in mode 0", "starts"),
                  {"doc.md: states nowhere the start mode: no text matches "}}),
    rtmodes_test::row_name<ProseCase>);

} // namespace
