// SPDX-License-Identifier: MIT
// The docs' statements of the program's facts against the program's own
// tables, linked in from src/main.cpp. The README states them by hand (its
// task table, the poll period, the rtprio limit, the start mode): a change of
// the task set that leaves it behind fails here, naming the line and the row
// to write. The manual page is written by the build from the same tables;
// the built page is read back here the same way, so that a fault of its
// writer cannot pass either.

#include "case_table.h"
#include "configuration.h"
#include "program_facts.h"
#include "task.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rtmodes_test::named_case;

// A task as the docs describe it.
struct doc_task {
    int id;
    int period_us;          // µs
    int priority;           // SCHED_FIFO
    std::vector<bool> runs; // one a mode
};

// The facts that the docs state.
struct doc_facts {
    std::vector<doc_task> tasks;
    int poll_period_us;        // the manager's period, µs
    int start_mode;            // the mode in force at the start
    int manager_priority;      // SCHED_FIFO, until the first change
    int priority_after_change; // the manager's, from the first change on
};

doc_facts program_facts()
{
    doc_facts facts{{},
                    manager_info.period_us,
                    modes.current_mode,
                    manager_info.priority,
                    MANAGER_PRIORITY_AFTER_CHANGE};
    for (const task_info &task : tasks) {
        std::vector<bool> runs;
        runs.reserve(NUM_MODES);
        for (int m = 0; m < NUM_MODES; ++m) {
            runs.push_back(modes.active[task.id][m] != 0);
        }
        facts.tasks.push_back({task.id, task.period_us, task.priority, runs});
    }
    return facts;
}

// The rtprio limit that grants every thread its priority.
int highest_priority(const doc_facts &facts)
{
    int highest = facts.manager_priority;
    for (const doc_task &task : facts.tasks) {
        highest = std::max(highest, task.priority);
    }
    return highest;
}

// The task numbered `id`, or nullptr.
const doc_task *task_of(const doc_facts &facts, int id)
{
    for (const doc_task &task : facts.tasks) {
        if (task.id == id) {
            return &task;
        }
    }
    return nullptr;
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        parts.push_back(trimmed(part));
    }
    return parts;
}

// The lines of `text`, the last one kept whether or not a line end ends it.
std::vector<std::string> lines_of(const std::string &text)
{
    rtmodes_test::line_splitter splitter;
    std::vector<std::string> lines;
    rtmodes_test::split_lines(&splitter, text, &lines);
    if (!splitter.partial.empty()) {
        lines.push_back(splitter.partial);
    }
    return lines;
}

std::string replaced_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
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

// A duration as the docs write it ("100 ms", "1 s", "500 µs", "0.5 ms"), in
// whole microseconds, or nothing.
std::optional<int> duration_us(const std::string &text)
{
    static const std::regex form(R"(([0-9]+)(?:\.([0-9]{1,6}))?\s*(µs|ms|s))");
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

// The README's row for `task`, the form in which a message shows it.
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

// A task table as a document holds it. Line numbers count from 0.
struct table_row {
    size_t line;
    std::string text;
    std::vector<std::string> cells;
};

struct doc_table {
    bool found;
    size_t header_line;
    std::vector<std::string> header;
    std::vector<table_row> rows;
    size_t end_line; // the first line after the rows
};

// The cells of a Markdown table row, "| a | b |" -> {"a", "b"}; empty when
// the line is not a row.
std::vector<std::string> markdown_cells(const std::string &line)
{
    const std::string row = trimmed(line);
    if (row.size() < 2 || row.front() != '|' || row.back() != '|') {
        return {};
    }
    return split(row.substr(1, row.size() - 2), '|');
}

// The Markdown table whose header row begins "| Task | Period |".
doc_table markdown_table(const std::vector<std::string> &lines)
{
    doc_table table{false, 0, {}, {}, 0};
    size_t at = 0;
    for (; at < lines.size(); ++at) {
        const std::vector<std::string> cells = markdown_cells(lines[at]);
        if (cells.size() >= 2 && cells[0] == "Task" && cells[1] == "Period") {
            break;
        }
    }
    if (at == lines.size()) {
        return table;
    }
    table = {true, at, markdown_cells(lines[at]), {}, 0};
    for (at += 2; at < lines.size() && !markdown_cells(lines[at]).empty(); ++at) {
        table.rows.push_back({at, trimmed(lines[at]), markdown_cells(lines[at])});
    }
    table.end_line = at;
    return table;
}

// The tbl(1) table, between .TS and .TE, whose header row (the line before
// the rule "_") begins "Task|Period"; its cells are separated by "|".
doc_table roff_table(const std::vector<std::string> &lines)
{
    doc_table table{false, 0, {}, {}, 0};
    size_t at = 1;
    while (at < lines.size() && !(lines[at] == "_" && lines[at - 1].starts_with("Task|Period"))) {
        ++at;
    }
    if (at >= lines.size()) {
        return table;
    }
    table = {true, at - 1, split(lines[at - 1], '|'), {}, 0};
    for (++at; at < lines.size() && lines[at] != ".TE"; ++at) {
        table.rows.push_back({at, lines[at], split(replaced_all(lines[at], "\\(mc", "µ"), '|')});
    }
    table.end_line = at;
    return table;
}

std::string header_text(const std::vector<std::string> &header)
{
    std::string text = "|";
    for (const std::string &cell : header) {
        text += " " + cell + " |";
    }
    return text;
}

// What `table` of the document `file` gets wrong against `facts`, one
// message a row, each starting "file:line:". `header` names the columns
// before the modes'.
std::vector<std::string> table_disagreements(const std::string &file, const doc_table &table,
                                             std::vector<std::string> header,
                                             const doc_facts &facts)
{
    if (!table.found) {
        return {file + ": no task table (one whose header row begins with Task and Period)"};
    }
    const auto where = [&file](size_t line) { return file + ":" + std::to_string(line + 1); };
    std::vector<std::string> wrong;
    for (size_t m = 0; m < facts.tasks.front().runs.size(); ++m) {
        header.push_back("Mode " + std::to_string(m));
    }
    if (table.header != header) {
        wrong.push_back(where(table.header_line) + ": the task table's header should read " +
                        header_text(header));
    }
    size_t task = 0;
    for (; task < table.rows.size(); ++task) {
        const table_row &row = table.rows[task];
        if (task >= facts.tasks.size()) {
            wrong.push_back(where(row.line) + ": a row the program has no task for: " + row.text);
        } else if (!row_states(row.cells, facts.tasks[task])) {
            wrong.push_back(where(row.line) + ": the row of task " +
                            std::to_string(facts.tasks[task].id) + " reads " + row.text +
                            " where the program has " + row_text(facts.tasks[task]));
        }
    }
    for (; task < facts.tasks.size(); ++task) {
        wrong.push_back(where(table.end_line) + ": no row for task " +
                        std::to_string(facts.tasks[task].id) + ": " + row_text(facts.tasks[task]));
    }
    return wrong;
}

// A fact that a document's prose states: a pattern (words separated by \s+,
// so that a line may break anywhere) whose groups hold what the document
// says, and what the program has instead, empty when the match is right.
struct statement {
    const char *what;
    const char *pattern;
    std::function<std::string(const std::smatch &)> unless_right;
};

// What the program has, or empty when the document's `stated` value is it.
std::string unless_number(const std::string &stated, int expected)
{
    return whole_number(stated) == expected ? "" : std::to_string(expected);
}

// The statements that the README and the page share.
std::vector<statement> shared_statements(const doc_facts &facts)
{
    return {
        {"the manager's poll period",
         R"(polls\s+the\s+requested\s+mode\s+every\s+([0-9.]+\s*(?:µs|ms|s))(?![A-Za-z]))",
         [facts](const std::smatch &match) {
             const std::string text = std::regex_replace(match[1].str(), std::regex(R"(\s+)"), " ");
             return duration_us(text) == facts.poll_period_us ? ""
                                                              : period_text(facts.poll_period_us);
         }},
        {"the rtprio limit that grants every thread its priority",
         R"(`?rtprio`?\s+limit\s+of\s+at\s+least\s+([0-9]+))",
         [facts](const std::smatch &match) {
             return unless_number(match[1], highest_priority(facts));
         }},
        {"the start mode", R"(starts\s+in\s+mode\s+([0-9]+))",
         [facts](const std::smatch &match) { return unless_number(match[1], facts.start_mode); }},
    };
}

// How long the tasks of the start mode take to fill a 4096-byte pipe
// chunk with their lines, in seconds.
double seconds_per_chunk(const doc_facts &facts)
{
    double bytes_per_s = 0;
    for (const doc_task &task : facts.tasks) {
        if (task.runs[static_cast<size_t>(facts.start_mode)]) {
            const std::string line = rtmodes_facts::task_line(task.id, task.period_us) + "\n";
            bytes_per_s += static_cast<double>(line.size()) * 1e6 / task.period_us;
        }
    }
    return 4096 / bytes_per_s;
}

// Whether task `id` runs in `mode` (false for a task or mode that is not one).
bool runs_in(const doc_facts &facts, int id, int mode)
{
    const doc_task *task = task_of(facts, id);
    return task != nullptr && mode >= 0 && static_cast<size_t>(mode) < task->runs.size() &&
           task->runs[static_cast<size_t>(mode)];
}

// The statements that only the page makes, written from the program's facts.
std::vector<statement> page_statements(const doc_facts &facts)
{
    std::vector<statement> all = shared_statements(facts);
    const std::vector<statement> own = {
        {"the manager's priority until its first change",
         R"(SCHED_FIFO\s+priority\s+([0-9]+),\s+above\s+every\s+task)",
         [facts](const std::smatch &match) {
             return unless_number(match[1], facts.manager_priority);
         }},
        {"the manager's priority from its first change on",
         R"(at\s+priority\s+([0-9]+),\s+below\s+every\s+task)",
         [facts](const std::smatch &match) {
             return unless_number(match[1], facts.priority_after_change);
         }},
        {"the lowest priority that delays the manager after its first change",
         R"(load\s+at\s+priority\s+([0-9]+)\s+or\s+above)",
         [facts](const std::smatch &match) {
             return unless_number(match[1], facts.priority_after_change);
         }},
        {"the last task's thread", R"(task0\s+to\s+task([0-9]+))",
         [facts](const std::smatch &match) {
             return unless_number(match[1], facts.tasks.back().id);
         }},
        {"a task's line", R"(e\.g\.\s+Task\s+([0-9]+):\s+sto\s+eseguendo\s+([0-9]+))",
         [facts](const std::smatch &match) {
             const doc_task *task = task_of(facts, whole_number(match[1]).value_or(-1));
             if (task == nullptr) {
                 return std::string("no such task");
             }
             return unless_number(match[2], task->period_us);
         }},
        {"what the pipe example shows at the start",
         R"(Mode\s+([0-9]+)\s+(suspends|runs)\s+task\s+([0-9]+):\s+(?:nothing\s+shows\s+until\s+([ab])\s+is\s+typed|its\s+lines\s+show\s+from\s+the\s+start)[^']*grep\s+'Task\s+([0-9]+)')",
         [facts](const std::smatch &match) {
             const int mode = whole_number(match[1]).value_or(-1);
             const int id = whole_number(match[3]).value_or(-1);
             const bool suspended = match[2] == "suspends";
             if (mode != facts.start_mode || whole_number(match[5]) != id ||
                 runs_in(facts, id, mode) == suspended ||
                 (suspended && !runs_in(facts, id, match[4] == "a" ? 0 : 1))) {
                 return std::string("another task or mode");
             }
             return std::string();
         }},
        {"how many seconds of lines a pipe chunk holds",
         R"(about\s+([0-9]+)\s+s\s+of\s+lines\s+in\s+mode\s+([0-9]+))",
         [facts](const std::smatch &match) {
             const long expected = std::max(1L, std::lround(seconds_per_chunk(facts)));
             return whole_number(match[1]) == expected && whole_number(match[2]) == facts.start_mode
                        ? ""
                        : std::to_string(expected) + " s in mode " +
                              std::to_string(facts.start_mode);
         }},
    };
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

// What the prose of `text` states wrongly, one message a statement, each
// starting "file:line:". A statement that the text never makes is wrong too,
// so that a rewording cannot drop its check unseen.
std::vector<std::string> prose_disagreements(const std::string &file, const std::string &text,
                                             const std::vector<statement> &statements)
{
    std::vector<std::string> wrong;
    for (const statement &fact : statements) {
        const std::regex pattern(fact.pattern);
        int made = 0;
        for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern);
             match != std::sregex_iterator(); ++match, ++made) {
            const std::string expected = fact.unless_right(*match);
            if (expected.empty()) {
                continue;
            }
            const long line = 1 + std::count(text.begin(), text.begin() + match->position(), '\n');
            std::string message = file + ":" + std::to_string(line) + ": " + fact.what;
            message += " reads \"" + std::regex_replace(match->str(), std::regex(R"(\s+)"), " ");
            message += "\" where the program has " + expected;
            wrong.push_back(message);
        }
        if (made == 0) {
            wrong.push_back(file + ": states nowhere " + fact.what + ": no text matches \"" +
                            fact.pattern + "\"");
        }
    }
    return wrong;
}

// The words of a man(7) argument list, "a \"b c\" d" -> {"a", "b c", "d"}.
std::vector<std::string> macro_arguments(const std::string &text)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool in_word = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) {
                words.push_back(word);
            }
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

// A manual page's source as the text a reader sees, one line for each line
// of the source, so that line numbers stay the source's: font macros give
// their words, other requests and comments give empty lines, and the
// escapes that the page uses become their characters.
std::string page_text(const std::string &roff)
{
    static const std::vector<std::string> joining = {"BR", "RB", "IR", "RI", "BI", "IB"};
    std::string text;
    for (const std::string &line : lines_of(roff)) {
        std::string shown = line;
        if (line.starts_with(".")) {
            const size_t space = line.find(' ');
            const std::string macro =
                line.substr(1, space == std::string::npos ? space : space - 1);
            const std::vector<std::string> words = space == std::string::npos
                                                       ? std::vector<std::string>{}
                                                       : macro_arguments(line.substr(space + 1));
            const bool joins = std::find(joining.begin(), joining.end(), macro) != joining.end();
            shown.clear();
            if (joins || macro == "B" || macro == "I") {
                for (const std::string &word : words) {
                    shown += (shown.empty() || joins ? "" : " ") + word;
                }
            }
        }
        for (const auto &[escape, character] : {std::pair{"\\fB", ""},
                                                {"\\fI", ""},
                                                {"\\fP", ""},
                                                {"\\fR", ""},
                                                {"\\&", ""},
                                                {"\\%", ""},
                                                {"\\~", " "},
                                                {"\\-", "-"},
                                                {"\\(aq", "'"},
                                                {"\\(mc", "µ"}}) {
            shown = replaced_all(shown, escape, character);
        }
        text += shown + "\n";
    }
    return text;
}

// Fields of the template that the writer left, such as one misspelt so that
// it does not take it for one.
std::vector<std::string> fields_left(const std::string &file, const std::string &text)
{
    std::vector<std::string> left;
    const std::vector<std::string> lines = lines_of(text);
    const std::regex field("@[A-Za-z0-9_]+@");
    for (size_t at = 0; at < lines.size(); ++at) {
        if (std::regex_search(lines[at], field)) {
            left.push_back(file + ":" + std::to_string(at + 1) + ": a field left: " + lines[at]);
        }
    }
    return left;
}

std::vector<std::string> readme_disagreements(const std::string &text, const doc_facts &facts)
{
    std::vector<std::string> wrong =
        table_disagreements("README.md", markdown_table(lines_of(text)),
                            {"Task", "Period", "`SCHED_FIFO` priority"}, facts);
    const std::vector<std::string> prose =
        prose_disagreements("README.md", text, shared_statements(facts));
    wrong.insert(wrong.end(), prose.begin(), prose.end());
    return wrong;
}

std::vector<std::string> page_disagreements(const std::string &roff, const doc_facts &facts)
{
    std::vector<std::string> wrong = table_disagreements("rtmodes.1", roff_table(lines_of(roff)),
                                                         {"Task", "Period", "Priority"}, facts);
    for (const std::vector<std::string> &more :
         {prose_disagreements("rtmodes.1", page_text(roff), page_statements(facts)),
          fields_left("rtmodes.1", roff)}) {
        wrong.insert(wrong.end(), more.begin(), more.end());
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

TEST(DocFacts, TheReadmeStatesTheProgramsTaskSet)
{
    const std::string readme = rtmodes_test::read_text_file(RTMODES_README);
    ASSERT_FALSE(readme.empty()) << "cannot read " << RTMODES_README;
    const std::vector<std::string> wrong = readme_disagreements(readme, program_facts());
    EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

TEST(DocFacts, TheBuiltManualPageStatesTheProgramsTaskSet)
{
    const std::string page = rtmodes_test::read_text_file(RTMODES_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << "cannot read " << RTMODES_MAN_PAGE;
    const std::vector<std::string> wrong = page_disagreements(page, program_facts());
    EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

// The checks themselves, on small documents against a task set of two, so
// that a check that finds nothing cannot pass for one that finds all well.
doc_facts two_tasks()
{
    return {{{0, 100000, 20, {true, true}}, {1, 250, 19, {true, false}}}, 50000, 0, 21, 1};
}

constexpr const char *GOOD_README = "Intro\n"
                                    "\n"
                                    "| Task | Period | `SCHED_FIFO` priority | Mode 0 | Mode 1 |\n"
                                    "|---|---|---|---|---|\n"
                                    "| 0 | 100 ms | 20 | runs | runs |\n"
                                    "| 1 | 250 µs | 19 | runs | suspended |\n"
                                    "\n"
                                    "The program starts in mode 0. A manager\n"
                                    "thread polls the requested mode every\n"
                                    "50 ms. It needs an `rtprio` limit of at least 21.\n";

std::string changed(const std::string &text, const std::string &from, const std::string &to)
{
    std::string result = text;
    if (!from.empty()) {
        result.replace(result.find(from), from.size(), to);
    }
    return result;
}

// A small document changed, and what a check says of it.
struct DocumentCase : named_case {
    std::string from;                  // a piece of the good document...
    std::string to;                    // ...changed into this
    std::vector<std::string> expected; // each message (of the prose checks: up to its first quote)
};

// Each message up to its first quote, where the prose checks quote the text.
std::vector<std::string> starts_of(const std::vector<std::string> &messages)
{
    std::vector<std::string> starts;
    starts.reserve(messages.size());
    for (const std::string &message : messages) {
        starts.push_back(message.substr(0, message.find('"')));
    }
    return starts;
}

class ReadmeCheck : public testing::TestWithParam<DocumentCase> {};

TEST_P(ReadmeCheck, NamesTheLineAndWhatIsWrong)
{
    const DocumentCase &row = GetParam();
    EXPECT_EQ(starts_of(readme_disagreements(changed(GOOD_README, row.from, row.to), two_tasks())),
              row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReadmeCheck,
    testing::Values(
        DocumentCase{{"agrees"}, "", "", {}},
        DocumentCase{{"same_period_in_another_unit"}, "| 0 | 100 ms |", "| 0 | 0.1 s |", {}},
        DocumentCase{{"wrong_period"},
                     "| 1 | 250 µs |",
                     "| 1 | 250 ms |",
                     {"README.md:6: the row of task 1 reads | 1 | 250 ms | 19 | runs | suspended | "
                      "where the program has | 1 | 250 µs | 19 | runs | suspended |"}},
        DocumentCase{{"wrong_priority"},
                     "| 0 | 100 ms | 20 |",
                     "| 0 | 100 ms | 21 |",
                     {"README.md:5: the row of task 0 reads | 0 | 100 ms | 21 | runs | runs | "
                      "where the program has | 0 | 100 ms | 20 | runs | runs |"}},
        DocumentCase{{"wrong_mode_cell"},
                     "19 | runs | suspended |",
                     "19 | runs | runs |",
                     {"README.md:6: the row of task 1 reads | 1 | 250 µs | 19 | runs | runs | "
                      "where the program has | 1 | 250 µs | 19 | runs | suspended |"}},
        DocumentCase{{"rows_swapped"},
                     "| 0 | 100 ms | 20 | runs | runs |\n| 1 | 250 µs | 19 | runs | suspended |",
                     "| 1 | 250 µs | 19 | runs | suspended |\n| 0 | 100 ms | 20 | runs | runs |",
                     {"README.md:5: the row of task 0 reads | 1 | 250 µs | 19 | runs | suspended | "
                      "where the program has | 0 | 100 ms | 20 | runs | runs |",
                      "README.md:6: the row of task 1 reads | 0 | 100 ms | 20 | runs | runs | "
                      "where the program has | 1 | 250 µs | 19 | runs | suspended |"}},
        DocumentCase{{"row_missing"},
                     "| 1 | 250 µs | 19 | runs | suspended |\n",
                     "",
                     {"README.md:6: no row for task 1: | 1 | 250 µs | 19 | runs | suspended |"}},
        DocumentCase{
            {"row_too_many"},
            "suspended |\n",
            "suspended |\n| 2 | 300 ms | 18 | runs | runs |\n",
            {"README.md:7: a row the program has no task for: | 2 | 300 ms | 18 | runs | runs |"}},
        DocumentCase{{"mode_column_missing"},
                     "| Mode 0 | Mode 1 |",
                     "| Mode 0 |",
                     {"README.md:3: the task table's header should read | Task | Period | "
                      "`SCHED_FIFO` priority | Mode 0 | Mode 1 |"}},
        DocumentCase{
            {"no_table"},
            "| Task | Period |",
            "| Thread | Period |",
            {"README.md: no task table (one whose header row begins with Task and Period)"}},
        DocumentCase{{"poll_period_in_another_unit_across_lines"}, "\n50 ms.", "\n0.05\ns.", {}},
        DocumentCase{{"wrong_poll_period"},
                     "50 ms",
                     "20 ms",
                     {"README.md:9: the manager's poll period reads "}},
        DocumentCase{
            {"wrong_limit"},
            "least 21",
            "least 20",
            {"README.md:10: the rtprio limit that grants every thread its priority reads "}},
        DocumentCase{{"wrong_start_mode_stated_twice"},
                     "The program",
                     "It starts in mode 1, and the program",
                     {"README.md:8: the start mode reads "}},
        DocumentCase{{"start_mode_not_stated"},
                     "starts in mode 0",
                     "starts",
                     {"README.md: states nowhere the start mode: no text matches "}}),
    rtmodes_test::row_name<DocumentCase>);

// The page's table as the writer lays it out for tbl(1).
constexpr const char *GOOD_PAGE_TABLE = ".TS\n"
                                        "tab(|);\n"
                                        "l l l l l\n"
                                        "n l n l l .\n"
                                        "Task|Period|Priority|Mode 0|Mode 1\n"
                                        "_\n"
                                        "0|100 ms|20|runs|runs\n"
                                        "1|250 \\(mcs|19|runs|suspended\n"
                                        ".TE\n";

class PageTableCheck : public testing::TestWithParam<DocumentCase> {};

TEST_P(PageTableCheck, NamesTheLineAndTheRow)
{
    const DocumentCase &row = GetParam();
    EXPECT_EQ(table_disagreements("rtmodes.1",
                                  roff_table(lines_of(changed(GOOD_PAGE_TABLE, row.from, row.to))),
                                  {"Task", "Period", "Priority"}, two_tasks()),
              row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PageTableCheck,
    testing::Values(
        DocumentCase{{"agrees"}, "", "", {}},
        DocumentCase{{"wrong_cell"},
                     "1|250 \\(mcs|19|runs|suspended",
                     "1|250 \\(mcs|19|suspended|runs",
                     {"rtmodes.1:8: the row of task 1 reads 1|250 \\(mcs|19|suspended|runs where "
                      "the program has | 1 | 250 µs | 19 | runs | suspended |"}},
        DocumentCase{{"row_missing"},
                     "1|250 \\(mcs|19|runs|suspended\n",
                     "",
                     {"rtmodes.1:8: no row for task 1: | 1 | 250 µs | 19 | runs | suspended |"}},
        DocumentCase{{"no_rule_under_the_header"},
                     "_\n",
                     "",
                     {"rtmodes.1: no task table (one whose header row begins with Task and "
                      "Period)"}}),
    rtmodes_test::row_name<DocumentCase>);

// The page's own statements on a small page: each fault is one a writer
// could make.
constexpr const char *GOOD_PAGE_PROSE =
    ".SH DESCRIPTION\n"
    "The program starts in mode 0.\n"
    "A mode manager thread polls the requested mode every 50\\~ms.\n"
    "The manager runs at\n"
    ".B SCHED_FIFO\n"
    "priority 21, above every task, until its first mode change, and at\n"
    "priority 1, below every task, from then on.\n"
    "The threads are named\n"
    ".BR task0 \" to \" task1\n"
    "and manager.\n"
    "Lines arrive in chunks, about\n"
    "1\\~s of lines in mode 0.\n"
    "e.g.\\&\n"
    ".BR \"Task 1: sto eseguendo 250\" .\n"
    ".B rtprio\n"
    "limit of at least 21.\n"
    "Real-time load at priority 1 or above on the manager's CPU.\n"
    "See one task's lines. Mode 0 runs task 0: its lines show from the start.\n"
    ".EX\n"
    "stdbuf \\-oL rtmodes | grep \\(aqTask 0\\(aq\n"
    ".EE\n";

class PageProseCheck : public testing::TestWithParam<DocumentCase> {};

TEST_P(PageProseCheck, NamesTheLineAndWhatIsWrong)
{
    const DocumentCase &row = GetParam();
    EXPECT_EQ(starts_of(prose_disagreements("rtmodes.1",
                                            page_text(changed(GOOD_PAGE_PROSE, row.from, row.to)),
                                            page_statements(two_tasks()))),
              row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageProseCheck,
    testing::Values(
        DocumentCase{{"agrees"}, "", "", {}},
        DocumentCase{{"manager_priorities_swapped"},
                     "priority 21, above every task, until its first mode change, and at\n"
                     "priority 1,",
                     "priority 1, above every task, until its first mode change, and at\n"
                     "priority 21,",
                     {"rtmodes.1:5: the manager's priority until its first change reads ",
                      "rtmodes.1:6: the manager's priority from its first change on reads "}},
        DocumentCase{{"last_task_one_short"},
                     "task0 \" to \" task1",
                     "task0 \" to \" task0",
                     {"rtmodes.1:9: the last task's thread reads "}},
        DocumentCase{{"example_line_with_another_tasks_period"},
                     "Task 1: sto eseguendo 250",
                     "Task 1: sto eseguendo 100000",
                     {"rtmodes.1:13: a task's line reads "}},
        DocumentCase{{"example_task_said_to_wait_though_it_runs"},
                     "Mode 0 runs task 0: its lines show from the start.",
                     "Mode 0 suspends task 0: nothing shows until\n.B b\nis typed.",
                     {"rtmodes.1:18: what the pipe example shows at the start reads "}},
        DocumentCase{{"example_grep_of_another_task"},
                     "grep \\(aqTask 0",
                     "grep \\(aqTask 1",
                     {"rtmodes.1:18: what the pipe example shows at the start reads "}},
        DocumentCase{{"chunk_in_poll_periods"},
                     "1\\~s of lines",
                     "100\\~s of lines",
                     {"rtmodes.1:11: how many seconds of lines a pipe chunk holds reads "}},
        DocumentCase{{"poll_period_in_microseconds_unmarked"},
                     "every 50\\~ms",
                     "every 50000\\~ms",
                     {"rtmodes.1:3: the manager's poll period reads "}}),
    rtmodes_test::row_name<DocumentCase>);

} // namespace
