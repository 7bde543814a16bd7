// SPDX-License-Identifier: MIT
// The docs against the fact writer and the program's own facts, linked in
// from src/. The README states the facts only in its generated block: here
// the block must be the writer's, byte for byte, and a difference names the
// command that rewrites it; its prose is the authors' own. The manual page
// is written by the same writer; the built page is read back against the
// program's facts, so that a fault of the writer or a field in the wrong
// place in the template cannot pass.

#include "case_table.h"
#include "facts.h"
#include "of_program.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using facts::program_facts;
using rtmodes_test::named_case;

// Only the beginning of the block's first line, so the block is still found when the rest of that
// line has changed; the comparison then reports the change.
constexpr const char *README_BLOCK_START = "<!-- program facts:";
// The marker includes its line end. An end comment that closes the README without a newline is
// therefore not found, and the block counts as missing.
constexpr const char *README_BLOCK_END = "<!-- end of program facts -->\n";
// The pieces join into one literal at compile time, so the build must define RTMODES_BUILD_TREE as
// a quoted string.
constexpr const char *REWRITE_COMMAND =
    "cmake --build " RTMODES_BUILD_TREE " --target readme-facts";

// The lines of `text`, the last one kept whether or not a line end ends it.
std::vector<std::string> lines_of(const std::string &text)
{
    // The splitter holds an unfinished last line in `partial` instead of adding it to `lines`,
    // which is why it is added by hand below. A text that closes with a line end leaves `partial`
    // empty and gains no empty last line.
    rtmodes_test::line_splitter splitter;
    std::vector<std::string> lines;
    rtmodes_test::split_lines(&splitter, text, &lines);
    if (!splitter.partial.empty()) {
        lines.push_back(splitter.partial);
    }
    return lines;
}

// What is wrong with the README's block of facts against the writer's
// `block`, or empty: the first line that differs, and the command that
// rewrites the block.
std::string readme_block_disagreement(const std::string &readme, const std::string &block)
{
    // The search for the end starts at the block's start, so an end marker standing earlier in the
    // README is not paired with it. If either marker is missing, the same "no block" message
    // results.
    const size_t start = readme.find(README_BLOCK_START);
    const size_t end = readme.find(README_BLOCK_END, start == std::string::npos ? 0 : start);
    std::string wrong;
    if (start == std::string::npos || end == std::string::npos) {
        wrong = "README.md: no block of program facts, from a line \"" +
                std::string(README_BLOCK_START) + R"( ..." to "<!-- end of program facts -->")";
    } else if (const std::string stated =
                   readme.substr(start, end + std::strlen(README_BLOCK_END) - start);
               stated != block) {
        // Equality is decided on the bytes above. The split into lines serves only to find the
        // place to name in the message.
        const std::vector<std::string> have = lines_of(stated);
        const std::vector<std::string> want = lines_of(block);
        size_t at = 0;
        // Stops at the first differing line, or at the end of the shorter list when one is the
        // beginning of the other. The message shows the line that is lacking there as "".
        while (at < have.size() && at < want.size() && have[at] == want[at]) {
            ++at;
        }
        const size_t first_line =
            static_cast<size_t>(
                std::count(readme.begin(), readme.begin() + static_cast<long>(start), '\n')) +
            1;
        wrong = "README.md:" + std::to_string(first_line + at) + ": the block of program facts " +
                "reads \"" + (at < have.size() ? have[at] : "") + "\" where the writer has \"" +
                (at < want.size() ? want[at] : "") + "\"";
    }
    // Both kinds of fault leave through here, so each message ends with the command. An empty
    // result means agreement, which is what the callers test for.
    return wrong.empty() ? "" : wrong + "; rewrite the block with: " + REWRITE_COMMAND;
}

// The two assertions come first so that a file that gives no text is reported by its path, not as
// a README without a block.
TEST(DocFacts, TheReadmesBlockOfFactsIsTheWritersByteForByte)
{
    const std::string readme = rtmodes_test::read_text_file(RTMODES_README);
    const std::string block = rtmodes_test::read_text_file(RTMODES_README_BLOCK);
    ASSERT_FALSE(readme.empty()) << "cannot read " << RTMODES_README;
    ASSERT_FALSE(block.empty()) << "cannot read " << RTMODES_README_BLOCK;
    EXPECT_EQ(readme_block_disagreement(readme, block), "");
}

// A small README changed, and what the check says of it.
struct ReadmeCase : named_case {
    std::string from;     // a piece of the good README...
    std::string to;       // ...changed into this
    std::string expected; // the message, up to its first quote
};

constexpr const char *GOOD_BLOCK = "<!-- program facts: written by X -->\n"
                                   "| 0 | 100 ms |\n"
                                   "- Poll period: 50 ms.\n"
                                   "<!-- end of program facts -->\n";

// Replaces the first occurrence only; an empty `from` leaves the text as it is. `from` must occur
// in the text: otherwise `find` gives npos and `replace` throws std::out_of_range, so a case that
// no longer fits the good text fails instead of testing an unchanged one.
std::string changed(const std::string &text, const std::string &from, const std::string &to)
{
    std::string result = text;
    if (!from.empty()) {
        result.replace(result.find(from), from.size(), to);
    }
    return result;
}

// Holds no state of its own; it ties the README cases to the test below.
class ReadmeBlockCheck : public testing::TestWithParam<ReadmeCase> {};

// The introduction repeats a figure that the block also holds, to show that prose outside the
// markers is not compared. Messages are cut at their first quote, so a case states the file, the
// line and the kind of fault but not the quoted text. On agreement the message is empty and has no
// command to look for.
TEST_P(ReadmeBlockCheck, NamesTheLineAndTheCommand)
{
    const std::string readme =
        std::string("Intro, polls every 50 ms.\n\n") + GOOD_BLOCK + "More.\n";
    const std::string message =
        readme_block_disagreement(changed(readme, GetParam().from, GetParam().to), GOOD_BLOCK);
    EXPECT_EQ(message.substr(0, message.find('"')), GetParam().expected);
    if (!message.empty()) {
        EXPECT_TRUE(message.ends_with(REWRITE_COMMAND)) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readmes, ReadmeBlockCheck,
    testing::Values(ReadmeCase{{"agrees"}, "", "", ""},
                    ReadmeCase{{"prose_outside_reworded"}, "polls every", "checks each", ""},
                    ReadmeCase{{"prose_outside_with_a_wrong_fact"}, "50 ms.\n\n", "40 ms.\n\n", ""},
                    ReadmeCase{{"a_cell_edited"},
                               "| 0 | 100 ms |",
                               "| 0 | 0.1 s |",
                               "README.md:4: the block of program facts reads "},
                    ReadmeCase{{"a_fact_edited"},
                               "Poll period: 50 ms.",
                               "Poll period: 40 ms.",
                               "README.md:5: the block of program facts reads "},
                    ReadmeCase{{"a_line_added"},
                               "- Poll",
                               "| 1 | 200 ms |\n- Poll",
                               "README.md:5: the block of program facts reads "},
                    ReadmeCase{{"a_line_removed"},
                               "| 0 | 100 ms |\n",
                               "",
                               "README.md:4: the block of program facts reads "},
                    ReadmeCase{{"no_line_end_after_the_end"},
                               "facts -->\nMore.\n",
                               "facts -->",
                               "README.md: no block of program facts, from a line "},
                    ReadmeCase{{"no_block"},
                               "<!-- program facts:",
                               "<!-- facts:",
                               "README.md: no block of program facts, from a line "}),
    rtmodes_test::row_name<ReadmeCase>);

// ---- The built manual page, read back ----

std::string trimmed(const std::string &text)
{
    // A text of blanks alone has no first character to keep and is handled here. Past this point
    // `find_last_not_of` is sure to find something, so the length below cannot wrap.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Empty parts in the middle are kept, so "a||b" gives three cells, but a separator at the very end
// adds no empty cell and an empty text gives no parts. Blanks around each part are dropped, which
// lets cells be compared whatever their padding.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        parts.push_back(trimmed(part));
    }
    return parts;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced again
// and the loop ends. `from` must not be empty, since an empty text is found at every position and
// the loop would not finish.
std::string replaced_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The cells of task `task`'s row, as the page's reader sees them.
std::vector<std::string> row_cells(const facts::task &task)
{
    // The period goes through the facts' own `period_text`, so a cell must use the same unit and
    // form: "100 ms" agrees where "0.1 s" would not. The mode cells follow the order of
    // `task.active`, which has to be the order of the mode columns.
    std::vector<std::string> cells = {std::to_string(task.id), facts::period_text(task.period_us),
                                      std::to_string(task.priority)};
    for (const int cell : task.active) {
        cells.emplace_back(cell != 0 ? "runs" : "suspended");
    }
    return cells;
}

// Used for messages only. The outer bars and blanks make the expected row easy to read and differ
// from the "a|b" form of the page's source.
std::string row_text(const std::vector<std::string> &cells)
{
    std::string text = "|";
    for (const std::string &cell : cells) {
        text += " " + cell + " |";
    }
    return text;
}

// What the page's tbl(1) task table, between .TS and .TE, whose header row
// (the line before the rule "_") begins "Task|Period", gets wrong against
// `facts`: one message a row, each starting "rtmodes.1:line:".
std::vector<std::string> table_disagreements(const std::string &roff, const program_facts &facts)
{
    const std::vector<std::string> lines = lines_of(roff);
    // Starts at the second line because the test looks back at `lines[at - 1]`. A page of one line
    // or none skips the loop and is reported as having no table.
    size_t at = 1;
    while (at < lines.size() && !(lines[at] == "_" && lines[at - 1].starts_with("Task|Period"))) {
        ++at;
    }
    if (at >= lines.size()) {
        return {"rtmodes.1: no task table (one whose header row begins with Task and Period)"};
    }
    // Turns an index that counts from 0 into a line number that counts from 1.
    const auto where = [](size_t line) { return "rtmodes.1:" + std::to_string(line + 1); };
    std::vector<std::string> header = {"Task", "Period", "Priority"};
    for (int m = 0; m < facts.mode_count; ++m) {
        header.push_back("Mode " + std::to_string(m));
    }
    std::vector<std::string> wrong;
    // A wrong header is noted but does not end the check, so faults in the rows appear in the same
    // run.
    if (split(lines[at - 1], '|') != header) {
        wrong.push_back(where(at - 1) + ": the task table's header should read " +
                        row_text(header));
    }
    size_t task = 0;
    // `at` stands on the rule, so the first step moves to the first row. Rows are matched to tasks
    // by position and not by the number in their first cell: two swapped rows give two messages,
    // and one row left out of the middle makes the rows after it disagree too.
    for (++at; at < lines.size() && lines[at] != ".TE"; ++at, ++task) {
        // The micro sign is an escape in the source, so it is turned into the character that
        // `period_text` uses before the cells are compared. The messages quote the untouched
        // source line, which can then be searched for in the page.
        const std::vector<std::string> cells = split(replaced_all(lines[at], "\\(mc", "µ"), '|');
        if (task >= facts.tasks.size()) {
            wrong.push_back(where(at) + ": a row the program has no task for: " + lines[at]);
        } else if (cells != row_cells(facts.tasks[task])) {
            wrong.push_back(where(at) + ": the row of task " + std::to_string(task) + " reads " +
                            lines[at] + " where the program has " +
                            row_text(row_cells(facts.tasks[task])));
        }
    }
    for (; task < facts.tasks.size(); ++task) {
        wrong.push_back(where(at) + ": no row for task " + std::to_string(task) + ": " +
                        row_text(row_cells(facts.tasks[task])));
    }
    return wrong;
}

// A fact that the page's prose states: a pattern (words separated by \s+,
// so that a line may break anywhere) whose groups hold what the page says,
// and what the program has instead, empty when the match is right.
struct statement {
    // Names the fact in messages. The groups that `unless_right` reads are counted in `pattern`,
    // so adding or removing a group in one means changing the other.
    std::string what;
    std::string pattern;
    std::function<std::string(const std::smatch &)> unless_right;
};

// What the program has, or empty when the page's `stated` text is it.
std::string unless(const std::string &stated, const std::string &expected)
{
    // White space is folded first, so "50" and "ms" on two lines equal "50 ms". `expected` must
    // not be empty, because an empty result is the sign of agreement.
    return std::regex_replace(stated, std::regex(R"(\s+)"), " ") == expected ? "" : expected;
}

// Compares digits as text, not as numbers, so "021" does not agree with 21.
std::string unless(const std::string &stated, long expected)
{
    return unless(stated, std::to_string(expected));
}

// `text` as a pattern that matches it, any run of blanks matching any
// white space.
std::string pattern_of(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // The special characters are escaped first and the blanks replaced after; the other way round,
    // the backslash and plus of the inserted \s+ would be escaped themselves. As an example, "a.b
    // c" becomes "a\.b\s+c". In the replacement, $& stands for the character found.
    return std::regex_replace(std::regex_replace(text, special, R"(\$&)"), std::regex(" +"),
                              R"(\s+)");
}

// The pattern of a task's line, its two numbers as groups.
std::string line_pattern(const program_facts &facts)
{
    // The two control characters hold the places of the numbers. They are not special in a
    // pattern, so they pass through the escaping, and the groups are put in only afterwards; put
    // in earlier, their brackets would be escaped. Group 1 is the task's number and group 2 its
    // period, an order the callers rely on.
    const std::string form = pattern_of(facts::line_form(facts, "\x01", "\x02"));
    return replaced_all(replaced_all(form, "\x01", "([0-9]+)"), "\x02", "([0-9]+)");
}

// The numbers come from the page's text and may name a task or mode that does not exist. The range
// tests stand before the indexing so that such a pair gives false instead of a read past the end.
bool runs_in(const program_facts &facts, int id, int mode)
{
    return id >= 0 && static_cast<size_t>(id) < facts.tasks.size() && mode >= 0 &&
           mode < facts.mode_count &&
           facts.tasks[static_cast<size_t>(id)].active[static_cast<size_t>(mode)] != 0;
}

// The statements that the page makes, with what `facts` has.
std::vector<statement> page_statements(const program_facts &facts)
{
    const std::string line_start = facts::line_form(facts, "\x01", "\x02");
    // The text of a task's line up to its first number, which is what the page's grep example
    // searches for. With the small facts below it matches "Job " and the pattern then reads the
    // digit after it.
    const std::string grep_start = pattern_of(line_start.substr(0, line_start.find('\x01')));
    // Each check captures its own copy of the facts, so the list stays valid after the argument is
    // gone.
    return {
        {"the manager's poll period",
         R"(polls\s+the\s+requested\s+mode\s+every\s+([0-9.]+\s*(?:µs|ms|s))(?![A-Za-z]))",
         [facts](const std::smatch &match) {
             // The pattern wants the unit to stand alone: in "50 seconds" the letter after "s"
             // rules the match out, and the fact is then reported as stated nowhere. The unit must
             // also be the program's own, so "0.05 s" does not agree with "50 ms".
             return unless(match[1], facts::period_text(facts.manager_period_us));
         }},
        {"the rtprio limit that grants every thread its priority",
         R"(`?rtprio`?\s+limit\s+of\s+at\s+least\s+([0-9]+))",
         [facts](const std::smatch &match) {
             return unless(match[1], facts::highest_priority(facts));
         }},
        {"the start mode", R"(starts\s+in\s+mode\s+([0-9]+))",
         [facts](const std::smatch &match) { return unless(match[1], facts.start_mode); }},
        {"the manager's priority until its first change",
         R"(SCHED_FIFO\s+priority\s+([0-9]+),\s+above\s+every\s+task)",
         [facts](const std::smatch &match) { return unless(match[1], facts.manager_priority); }},
        {"the manager's priority from its first change on",
         R"(at\s+priority\s+([0-9]+),\s+below\s+every\s+task)",
         [facts](const std::smatch &match) {
             return unless(match[1], facts.manager_priority_after_change);
         }},
        {"the lowest priority that delays the manager after its first change",
         R"(load\s+at\s+priority\s+([0-9]+)\s+or\s+above)",
         [facts](const std::smatch &match) {
             // The manager's own priority is the right bound, not one above it: a SCHED_FIFO
             // thread does not preempt another of equal priority, so load at the same level
             // already delays it.
             return unless(match[1], facts.manager_priority_after_change);
         }},
        {"the threads' names", R"(threads\s+are\s+named\s+(\S+)\s+to\s+(\S+)\s+and\s+([^\s,]+))",
         [facts](const std::smatch &match) {
             const std::string names = match[1].str() + " " + match[2].str() + " " + match[3].str();
             // The page names a range by its ends, so the first and last tasks in list order are
             // compared. The list must hold at least one task.
             return unless(names, task_thread_name(facts, facts.tasks.front().id) + " " +
                                      task_thread_name(facts, facts.tasks.back().id) + " " +
                                      facts.manager_thread);
         }},
        {"a task's line", R"(e\.g\.\s+)" + line_pattern(facts),
         [facts](const std::smatch &match) {
             const int id = std::stoi(match[1]);
             // The number is read from the page, so it is checked before it is used as an index.
             if (id < 0 || static_cast<size_t>(id) >= facts.tasks.size()) {
                 return std::string("no such task");
             }
             return unless(match[2], facts.tasks[static_cast<size_t>(id)].period_us);
         }},
        {"what the pipe example shows at the start",
         R"(Mode\s+([0-9]+)\s+(suspends|runs)\s+task\s+([0-9]+):\s+(?:nothing\s+shows\s+until\s+([ab])\s+is\s+typed|its\s+lines\s+show\s+from\s+the\s+start)[^']*grep\s+')" +
             grep_start + "([0-9]+)'",
         [facts](const std::smatch &match) {
             const int mode = std::stoi(match[1]);
             const int id = std::stoi(match[3]);
             const bool suspended = match[2] == "suspends";
             // Four things must hold: the mode is the start mode, the grep searches for the task
             // that the sentence names, that task really runs or is suspended as stated, and a
             // suspended one runs in the mode that the typed letter selects, a for mode 0 and b
             // for mode 1. For the small facts, "Mode 0 suspends task 0" fails the third, since
             // task 0 runs there. Group 4 is read only for a suspended task.
             if (mode != facts.start_mode || std::stoi(match[5]) != id ||
                 runs_in(facts, id, mode) == suspended ||
                 (suspended && !runs_in(facts, id, match[4] == "a" ? 0 : 1))) {
                 return std::string("another task or mode");
             }
             return std::string();
         }},
        {"how many seconds of lines a pipe chunk holds",
         R"(about\s+([0-9]+)\s+s\s+of\s+lines\s+in\s+mode\s+([0-9]+))",
         [facts](const std::smatch &match) {
             // Rounds to whole seconds but not below 1: a chunk that holds less than half a second
             // of lines would otherwise be stated as 0 s.
             const long seconds = std::max(1L, std::lround(facts::seconds_per_chunk(facts)));
             const std::string expected =
                 std::to_string(seconds) + " s in mode " + std::to_string(facts.start_mode);
             return unless(match[1].str() + " s in mode " + match[2].str(), expected);
         }},
    };
}

// What the prose of `text` states wrongly, one message a statement, each
// starting "rtmodes.1:line:". A statement that the text never makes is wrong
// too, so that a rewording cannot drop its check unseen.
std::vector<std::string> prose_disagreements(const std::string &text,
                                             const std::vector<statement> &statements)
{
    std::vector<std::string> wrong;
    for (const statement &fact : statements) {
        const std::regex pattern(fact.pattern);
        // Counts every match, right or wrong. The `continue` below still runs the loop's step, so
        // a correct statement is counted and not reported as missing.
        int made = 0;
        for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern);
             match != std::sregex_iterator(); ++match, ++made) {
            const std::string expected = fact.unless_right(*match);
            if (expected.empty()) {
                continue;
            }
            const long line = 1 + std::count(text.begin(), text.begin() + match->position(), '\n');
            std::string message = "rtmodes.1:" + std::to_string(line) + ": " + fact.what;
            // A statement may span several lines of the page; folding its white space keeps the
            // message on one.
            message += " reads \"" + std::regex_replace(match->str(), std::regex(R"(\s+)"), " ");
            message += "\" where the program has " + expected;
            wrong.push_back(message);
        }
        if (made == 0) {
            wrong.push_back("rtmodes.1: states nowhere " + fact.what + ": no text matches \"" +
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
    // `in_word` is kept apart from `word` so that a quoted empty argument still counts as a word,
    // while a run of blanks between arguments adds none. As an example, job0 " to " job1 gives
    // "job0", " to " and "job1", the quoted blanks kept.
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
    // The last argument has no blank after it to end it, so it is added here.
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
            // The name lies between the dot and the first blank: in ".BR boss ," the blank is at
            // 3, so two characters are taken. Without a blank, npos takes the rest of the line.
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
        // The escapes are replaced after the arguments are split: "\~" becomes a plain blank,
        // which would otherwise cut an unquoted argument in two. The first entry spells out
        // std::pair because the type of the list is deduced from it.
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
std::vector<std::string> fields_left(const std::string &text)
{
    std::vector<std::string> left;
    const std::vector<std::string> lines = lines_of(text);
    // A name between two @ signs. One @ alone, or two with other characters between them, is
    // ordinary text. A line that holds several fields gives one message.
    const std::regex field("@[A-Za-z0-9_]+@");
    for (size_t at = 0; at < lines.size(); ++at) {
        if (std::regex_search(lines[at], field)) {
            left.push_back("rtmodes.1:" + std::to_string(at + 1) + ": a field left: " + lines[at]);
        }
    }
    return left;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

// The table and the leftover fields are looked for in the raw source, where the cell bars and the
// text of comments are still present; the prose is checked in the text that `page_text` makes of
// it. All messages are gathered before the one expectation, so a single run shows every fault.
TEST(DocFacts, TheBuiltManualPageStatesTheProgramsTaskSet)
{
    const std::string page = rtmodes_test::read_text_file(RTMODES_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << "cannot read " << RTMODES_MAN_PAGE;
    const program_facts program = facts::of_program();
    std::vector<std::string> wrong = table_disagreements(page, program);
    for (const std::vector<std::string> &more :
         {prose_disagreements(page_text(page), page_statements(program)), fields_left(page)}) {
        wrong.insert(wrong.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

// The checks themselves, on small pages against facts of two tasks, so that
// a check that finds nothing cannot pass for one that finds all well.
program_facts two_tasks()
{
    // The values are given by position and must follow the order of the fields in `program_facts`.
    // They are chosen to tell faults apart: the manager's 21 is above both tasks and its later 1
    // below both, the 250 µs period needs the other unit, and task 1 is suspended in one mode
    // only.
    return {{{0, 100000, 20, {1, 1}}, {1, 250, 19, {1, 0}}},
            2,
            0,
            0,
            50000,
            21,
            1,
            "Job %d ran %d\n",
            "job",
            "boss"};
}

// A small page changed, and what a check says of it.
struct PageCase : named_case {
    std::string from;                  // a piece of the good page...
    std::string to;                    // ...changed into this
    std::vector<std::string> expected; // each message (of the prose checks: up to its first quote)
};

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

class PageTableCheck : public testing::TestWithParam<PageCase> {};

// Whole messages are compared here, so these cases also fix the expected row that each message
// shows.
TEST_P(PageTableCheck, NamesTheLineAndTheRow)
{
    const PageCase &row = GetParam();
    EXPECT_EQ(table_disagreements(changed(GOOD_PAGE_TABLE, row.from, row.to), two_tasks()),
              row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PageTableCheck,
    testing::Values(
        PageCase{{"agrees"}, "", "", {}},
        PageCase{{"wrong_cell"},
                 "1|250 \\(mcs|19|runs|suspended",
                 "1|250 \\(mcs|19|suspended|runs",
                 {"rtmodes.1:8: the row of task 1 reads 1|250 \\(mcs|19|suspended|runs where "
                  "the program has | 1 | 250 µs | 19 | runs | suspended |"}},
        PageCase{{"wrong_period_unit"},
                 "0|100 ms|",
                 "0|100 \\(mcs|",
                 {"rtmodes.1:7: the row of task 0 reads 0|100 \\(mcs|20|runs|runs where the "
                  "program has | 0 | 100 ms | 20 | runs | runs |"}},
        PageCase{{"rows_swapped"},
                 "0|100 ms|20|runs|runs\n1|250 \\(mcs|19|runs|suspended\n",
                 "1|250 \\(mcs|19|runs|suspended\n0|100 ms|20|runs|runs\n",
                 {"rtmodes.1:7: the row of task 0 reads 1|250 \\(mcs|19|runs|suspended where the "
                  "program has | 0 | 100 ms | 20 | runs | runs |",
                  "rtmodes.1:8: the row of task 1 reads 0|100 ms|20|runs|runs where the program "
                  "has | 1 | 250 µs | 19 | runs | suspended |"}},
        PageCase{{"row_missing"},
                 "1|250 \\(mcs|19|runs|suspended\n",
                 "",
                 {"rtmodes.1:8: no row for task 1: | 1 | 250 µs | 19 | runs | suspended |"}},
        PageCase{{"row_too_many"},
                 "suspended\n",
                 "suspended\n2|300 ms|18|runs|runs\n",
                 {"rtmodes.1:9: a row the program has no task for: 2|300 ms|18|runs|runs"}},
        PageCase{{"mode_column_missing"},
                 "|Mode 0|Mode 1\n",
                 "|Mode 0\n",
                 {"rtmodes.1:5: the task table's header should read | Task | Period | Priority | "
                  "Mode 0 | Mode 1 |"}},
        PageCase{{"no_rule_under_the_header"},
                 "_\n",
                 "",
                 {"rtmodes.1: no task table (one whose header row begins with Task and "
                  "Period)"}}),
    rtmodes_test::row_name<PageCase>);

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
    ".BR job0 \" to \" job1\n"
    "and\n"
    ".BR boss ,\n"
    "Lines arrive in chunks, about\n"
    "1\\~s of lines in mode 0.\n"
    "e.g.\\&\n"
    ".BR \"Job 1 ran 250\" .\n"
    ".B rtprio\n"
    "limit of at least 21.\n"
    "Real-time load at priority 1 or above on the manager's CPU.\n"
    "See one task's lines. Mode 0 runs task 0: its lines show from the start.\n"
    ".EX\n"
    "stdbuf \\-oL rtmodes | grep \\(aqJob 0\\(aq\n"
    ".EE\n";

class PageProseCheck : public testing::TestWithParam<PageCase> {};

// The edited source goes through `page_text` first, as the built page does, so these cases test
// the macro and escape handling too. Each message is cut at its first quote, which leaves the line
// and the name of the fact.
TEST_P(PageProseCheck, NamesTheLineAndWhatIsWrong)
{
    const PageCase &row = GetParam();
    std::vector<std::string> starts;
    for (const std::string &message : prose_disagreements(
             page_text(changed(GOOD_PAGE_PROSE, row.from, row.to)), page_statements(two_tasks()))) {
        starts.push_back(message.substr(0, message.find('"')));
    }
    EXPECT_EQ(starts, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageProseCheck,
    testing::Values(
        PageCase{{"agrees"}, "", "", {}},
        PageCase{{"manager_priorities_swapped"},
                 "priority 21, above every task, until its first mode change, and at\n"
                 "priority 1,",
                 "priority 1, above every task, until its first mode change, and at\n"
                 "priority 21,",
                 {"rtmodes.1:5: the manager's priority until its first change reads ",
                  "rtmodes.1:6: the manager's priority from its first change on reads "}},
        PageCase{{"last_task_one_short"},
                 "job0 \" to \" job1",
                 "job0 \" to \" job0",
                 {"rtmodes.1:8: the threads' names reads "}},
        PageCase{{"manager_thread_misnamed"},
                 ".BR boss ,",
                 ".BR manager ,",
                 {"rtmodes.1:8: the threads' names reads "}},
        PageCase{{"example_line_with_another_tasks_period"},
                 "Job 1 ran 250",
                 "Job 1 ran 100000",
                 {"rtmodes.1:14: a task's line reads "}},
        PageCase{{"example_line_of_another_text"},
                 "Job 1 ran 250",
                 "Job 1 finished 250",
                 {"rtmodes.1: states nowhere a task's line: no text matches "}},
        PageCase{{"example_task_said_to_wait_though_it_runs"},
                 "Mode 0 runs task 0: its lines show from the start.",
                 "Mode 0 suspends task 0: nothing shows until\n.B b\nis typed.",
                 {"rtmodes.1:19: what the pipe example shows at the start reads "}},
        PageCase{{"example_grep_of_another_task"},
                 "grep \\(aqJob 0",
                 "grep \\(aqJob 1",
                 {"rtmodes.1:19: what the pipe example shows at the start reads "}},
        PageCase{{"chunk_in_poll_periods"},
                 "1\\~s of lines",
                 "100\\~s of lines",
                 {"rtmodes.1:12: how many seconds of lines a pipe chunk holds reads "}},
        PageCase{{"poll_period_in_microseconds_unmarked"},
                 "every 50\\~ms",
                 "every 50000\\~ms",
                 {"rtmodes.1:3: the manager's poll period reads "}},
        PageCase{{"wrong_limit"},
                 "least 21",
                 "least 20",
                 {"rtmodes.1:16: the rtprio limit that grants every thread its priority reads "}},
        PageCase{{"start_mode_not_stated"},
                 "starts in mode 0",
                 "starts",
                 {"rtmodes.1: states nowhere the start mode: no text matches "}}),
    rtmodes_test::row_name<PageCase>);

} // namespace
