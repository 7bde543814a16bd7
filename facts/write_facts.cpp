// SPDX-License-Identifier: MIT
// The one writer of what follows from the program's facts. It is linked
// with the program's configuration block (src/main.cpp), so it reads the
// very tables, descriptor and line the program runs with.
//
//   write_facts json OUTPUT                  the bench's program_facts.json
//   write_facts model_table OUTPUT [--every-task]
//                                            the models' table.pml
//   write_facts page TEMPLATE OUTPUT [NAME=VALUE...]
//                                            the manual page from its template
//   write_facts readme_block OUTPUT          the README's block of facts
//   write_facts readme README                that block rewritten in README
//
// A build output is written whole or not at all: to a temporary beside it,
// then renamed. On any failure, facts the writer cannot state (such as a
// priority of 0) among them, the output is removed, so no later step can take
// an old one for the program's (the README, a source, is left as it was).
// Exit status 0 once written; 1 with the reason on stderr otherwise.

#include "of_program.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using facts::program_facts;

// ---- The bench's JSON ----

std::string quoted(const std::string &text)
{
    std::string json = "\"";
    for (const char c : text) {
        json += c == '"' || c == '\\' ? std::string{'\\', c} : std::string{c};
    }
    return json + '"';
}

std::string field(const char *name, const std::string &value)
{
    return quoted(name) + ": " + value;
}

std::string field(const char *name, int value)
{
    return field(name, std::to_string(value));
}

// "[a, b]"
std::string json_list(const std::vector<int> &values)
{
    std::string list;
    for (const int value : values) {
        list += (list.empty() ? "" : ", ") + std::to_string(value);
    }
    return "[" + list + "]";
}

// {"a": 1, "b": 2} from its fields; `between` separates them.
std::string json_object(const std::vector<std::string> &fields, const char *open,
                        const char *between, const char *close)
{
    std::string object;
    for (const std::string &one : fields) {
        object += (object.empty() ? open : between) + one;
    }
    return object + close;
}

std::string json_text(const program_facts &facts)
{
    std::vector<std::string> tasks;
    for (const facts::task &task : facts.tasks) {
        tasks.push_back(
            json_object({field("id", task.id), field("period_us", task.period_us),
                         field("priority", task.priority), field("modes", json_list(task.active)),
                         field("thread", quoted(task_thread_name(facts, task.id))),
                         field("period_text", quoted(facts::period_text(task.period_us)))},
                        "{", ", ", "}"));
    }
    std::vector<std::string> changes;
    for (int from = 0; from < facts.mode_count; ++from) {
        for (int to = 0; to < facts.mode_count; ++to) {
            if (from != to) {
                changes.push_back(
                    json_object({field("from", from), field("to", to),
                                 field("wakes", json_list(tasks_woken_by(facts, from, to))),
                                 field("silences", json_list(tasks_silenced_by(facts, from, to)))},
                                "{", ", ", "}"));
            }
        }
    }
    char seconds[32];
    static_cast<void>(snprintf(seconds, sizeof seconds, "%.6f", seconds_per_chunk(facts)));
    const std::string manager = json_object(
        {field("period_us", facts.manager_period_us), field("priority", facts.manager_priority),
         field("priority_after_change", facts.manager_priority_after_change),
         field("thread", quoted(facts.manager_thread))},
        "{", ", ", "}");
    return json_object(
        {field("tasks", json_object(tasks, "[\n    ", ",\n    ", "\n  ]")),
         field("mode_count", facts.mode_count), field("start_mode", facts.start_mode),
         field("manager", manager), field("task_thread_prefix", quoted(facts.task_thread_prefix)),
         field("line_format", quoted(line_form(facts, "{task}", "{period_us}"))),
         field("highest_priority", highest_priority(facts)),
         field("lowest_task_priority", lowest_task_priority(facts)),
         field("stdio_chunk_bytes", facts::STDIO_CHUNK_BYTES), field("seconds_per_chunk", seconds),
         field("changes", json_object(changes, "[\n    ", ",\n    ", "\n  ]"))},
        "{\n  ", ",\n  ", "\n}\n");
}

// ---- The models' table.pml ----

// Bit t of a mode's mask is task t's cell, and Promela's int has 32 bits.
constexpr size_t MAX_MASK_TASKS = 31;

// The task that stands for task t in the mode model: the first with the
// same row, or t itself when every task is modelled.
int stand_in(const program_facts &facts, int t, bool every_task)
{
    for (int s = 0; s < t && !every_task; ++s) {
        if (facts.tasks[static_cast<size_t>(s)].active ==
            facts.tasks[static_cast<size_t>(t)].active) {
            return s;
        }
    }
    return t;
}

// The priority of the real-time load of model/priorities.pml: just below
// every task, above the manager after its first change; 0 when none fits.
int load_priority(const program_facts &facts)
{
    const int below = lowest_task_priority(facts) - 1;
    return below > facts.manager_priority_after_change ? below : 0;
}

// The last row that some change makes enter activity; -1 when none does.
int last_entering_row(const program_facts &facts)
{
    int last = -1;
    for (const facts::task &task : facts.tasks) {
        if (std::adjacent_find(task.active.begin(), task.active.end(), std::not_equal_to<>()) !=
            task.active.end()) {
            last = task.id;
        }
    }
    return last;
}

long mode_mask(const program_facts &facts, int m)
{
    long mask = 0;
    for (const facts::task &task : facts.tasks) {
        mask |= static_cast<long>(task.active[static_cast<size_t>(m)]) << task.id;
    }
    return mask;
}

// "P(a) sep P(b) ..." over the tasks given.
std::string over_tasks(const std::vector<int> &ids, const char *form, const char *separator)
{
    std::string text;
    char item[64];
    for (size_t k = 0; k < ids.size(); ++k) {
        static_cast<void>(snprintf(item, sizeof item, form, ids[k]));
        text += (k == 0 ? "" : separator);
        text += item;
    }
    return text;
}

// "v0 * ((x) == 0) + v1 * ((x) == 1) ..."
template <typename Value> std::string selector(const std::vector<Value> &values, const char *x)
{
    std::string text;
    for (size_t k = 0; k < values.size(); ++k) {
        text += (k == 0 ? "" : " + ") + std::to_string(values[k]) + " * ((" + x +
                ") == " + std::to_string(k) + ")";
    }
    return text;
}

std::string table_text(const program_facts &facts, bool every_task)
{
    std::ostringstream out;
    out << "// Written by model_table from the tables and the manager's descriptor compiled\n"
           "// into the program (src/main.cpp). Not to be edited: the build writes it anew.\n"
           "//\n// task  priority";
    for (int m = 0; m < facts.mode_count; ++m) {
        out << "  mode " << m;
    }
    out << "  modelled by\n";
    std::vector<int> modelled;
    std::vector<int> rows;
    std::vector<int> priorities;
    for (const facts::task &task : facts.tasks) {
        const std::string id = std::to_string(task.id);
        const std::string priority = std::to_string(task.priority);
        out << "// " << std::string(4 - id.size(), ' ') << id
            << std::string(10 - priority.size(), ' ') << priority;
        for (const int cell : task.active) {
            out << "       " << cell;
        }
        const int s = stand_in(facts, task.id, every_task);
        out << "  task " << s << "\n";
        if (s == task.id) {
            modelled.push_back(task.id);
        }
        rows.push_back(task.id);
        priorities.push_back(task.priority);
    }
    std::vector<long> masks;
    masks.reserve(static_cast<size_t>(facts.mode_count));
    for (int m = 0; m < facts.mode_count; ++m) {
        masks.push_back(mode_mask(facts, m));
    }
    out << "\n#define NUM_TASKS " << facts.tasks.size() << "\n#define NUM_MODES "
        << facts.mode_count << "\n#define START_CURRENT_MODE " << facts.start_mode
        << "\n#define START_REQUESTED_MODE " << facts.start_requested_mode << "\n";
    out << "#define ACTIVE_MASK(m) (" << selector(masks, "m") << ")\n"
        << "// Whether task t runs in mode m: bit t of the mode's mask.\n"
           "#define ACTIVE(t, m) ((ACTIVE_MASK(m) >> (t)) & 1)\n"
           "#define ANY_MODE(v) if";
    for (int m = 0; m < facts.mode_count; ++m) {
        out << " :: v = " << m;
    }
    out << " fi\n"
        << "// The tasks that the mode model runs, one for each distinct row.\n"
        << "#define MODELLED(i) (" << over_tasks(modelled, "(i) == %d", " || ") << ")\n"
        << "#define FOR_EACH_TASK(X) " << over_tasks(modelled, "X(%d)", "; ") << "\n"
        << "#define ANY_TASK(P) (" << over_tasks(modelled, "P(%d)", " || ") << ")\n"
        << "#define EVERY_TASK(P) (" << over_tasks(modelled, "P(%d)", " && ") << ")\n"
        << "#define RUN_TASKS " << over_tasks(modelled, "run task(%d)", "; ") << "\n"
        << "// Every row of the table, whether its task runs in the mode model or not.\n"
        << "#define FOR_EACH_ROW(X) " << over_tasks(rows, "X(%d)", "; ") << "\n"
        << "#define ANY_ROW(P) (" << over_tasks(rows, "P(%d)", " || ") << ")\n"
        << "#define LAST_ENTERING_ROW " << last_entering_row(facts) << "\n"
        << "// SCHED_FIFO priorities: each task's, the manager's until its first change\n"
           "// and after it, and the real-time load's (0: none fits between).\n"
        << "#define TASK_PRIORITY(t) (" << selector(priorities, "t") << ")\n"
        << "#define MANAGER_PRIORITY " << facts.manager_priority
        << "\n#define MANAGER_PRIORITY_AFTER_CHANGE " << facts.manager_priority_after_change
        << "\n#define LOAD_PRIORITY " << load_priority(facts) << "\n";
    return out.str();
}

// ---- The manual page ----

using field_values = std::map<std::string, std::string>;

// The console's command for each mode, as COMMANDS in the page states them.
constexpr const char *MODE_KEYS[] = {"a", "b"};
static_assert(std::size(MODE_KEYS) == NUM_MODES, "a command key for every mode");

// `text` as roff shows it: backslashes, hyphens and µ escaped.
std::string roff(const std::string &text)
{
    std::string escaped;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, std::strlen("µ"), "µ") == 0) {
            escaped += "\\(mc";
            at += std::strlen("µ") - 1;
        } else {
            escaped += text[at] == '\\' ? "\\e" : text[at] == '-' ? "\\-" : std::string{text[at]};
        }
    }
    return escaped;
}

// The tbl(1) description and rows of the task table.
std::string page_task_table(const program_facts &facts)
{
    std::string head = "Task|Period|Priority";
    std::string head_format = "l l l";
    std::string row_format = "n l n";
    for (int m = 0; m < facts.mode_count; ++m) {
        head += "|Mode " + std::to_string(m);
        head_format += " l";
        row_format += " l";
    }
    std::string table = "tab(|);\n" + head_format + "\n" + row_format + " .\n" + head + "\n_";
    for (const facts::task &task : facts.tasks) {
        table += "\n" + std::to_string(task.id) + "|" + roff(facts::period_text(task.period_us)) +
                 "|" + std::to_string(task.priority);
        for (const int cell : task.active) {
            table += cell != 0 ? "|runs" : "|suspended";
        }
    }
    return table;
}

// The task that the page's examples show: the first that the start mode
// suspends and another mode runs, for it shows what a mode does; else the
// first task.
const facts::task &example_task(const program_facts &facts)
{
    for (const facts::task &task : facts.tasks) {
        if (task.active[static_cast<size_t>(facts.start_mode)] == 0 &&
            std::find(task.active.begin(), task.active.end(), 1) != task.active.end()) {
            return task;
        }
    }
    return facts.tasks.front();
}

// What a reader of the example task's lines sees at the start, as a sentence.
std::string example_task_start(const program_facts &facts, const facts::task &task)
{
    const std::string id = std::to_string(task.id);
    const std::string start = std::to_string(facts.start_mode);
    if (task.active[static_cast<size_t>(facts.start_mode)] != 0) {
        return "Mode " + start + " runs task " + id + ": its lines show from the start.";
    }
    const auto first = std::find(task.active.begin(), task.active.end(), 1);
    return "Mode " + start + " suspends task " + id + ": nothing shows until\n.B " +
           MODE_KEYS[first - task.active.begin()] + "\nis typed.";
}

// The text of the example task's line up to the end of its number, which
// picks out its lines.
std::string example_line_start(const program_facts &facts, const facts::task &task)
{
    const std::string line = line_form(facts, "\x01", "\x02");
    return line.substr(0, line.find('\x01')) + std::to_string(task.id);
}

// The id and period marks of LINE_FORM, as the page shows them.
std::string page_line_form(std::string form)
{
    for (const auto &[mark, shown] :
         {std::pair{"\x01", "\\fIid\\fP"}, std::pair{"\x02", "\\fIperiod\\fP"}}) {
        form.replace(form.find(mark), 1, shown);
    }
    return form;
}

field_values page_fields(const program_facts &facts)
{
    const facts::task &example = example_task(facts);
    const long seconds = std::lround(seconds_per_chunk(facts));
    std::string poll_period = roff(facts::period_text(facts.manager_period_us));
    poll_period.replace(poll_period.find(' '), 1, "\\~");
    return {
        {"TASK_TABLE", page_task_table(facts)},
        {"FIRST_TASK_THREAD", roff(task_thread_name(facts, facts.tasks.front().id))},
        {"LAST_TASK_THREAD", roff(task_thread_name(facts, facts.tasks.back().id))},
        {"MANAGER_THREAD", roff(facts.manager_thread)},
        {"START_MODE", std::to_string(facts.start_mode)},
        {"POLL_PERIOD", poll_period},
        {"MANAGER_PRIORITY", std::to_string(facts.manager_priority)},
        {"MANAGER_PRIORITY_AFTER_CHANGE", std::to_string(facts.manager_priority_after_change)},
        {"HIGHEST_PRIORITY", std::to_string(highest_priority(facts))},
        {"LINE_FORM", page_line_form(roff(line_form(facts, "\x01", "\x02")))},
        {"EXAMPLE_TASK_START", example_task_start(facts, example)},
        {"EXAMPLE_LINE", roff(task_line(facts, example.id, example.period_us))},
        {"EXAMPLE_LINE_START", roff(example_line_start(facts, example))},
        {"STDIO_CHUNK_BYTES", std::to_string(facts::STDIO_CHUNK_BYTES)},
        {"SECONDS_PER_CHUNK",
         std::to_string(seconds_per_chunk(facts) > 0 ? std::max(1L, seconds) : 0L)},
    };
}

bool is_field_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `text` with every @NAME@ replaced by its value. An at sign that does not
// open a field is kept. Result: nothing, with the unknown name in *unknown,
// when a field has no value.
std::optional<std::string> filled(const std::string &text, const field_values &values,
                                  std::string *unknown)
{
    std::string page;
    size_t at = 0;
    for (size_t open = text.find('@'); open != std::string::npos; open = text.find('@', at)) {
        size_t close = open + 1;
        while (close < text.size() && is_field_char(text[close])) {
            ++close;
        }
        if (close == open + 1 || close >= text.size() || text[close] != '@') {
            page += text.substr(at, open + 1 - at);
            at = open + 1;
            continue;
        }
        *unknown = text.substr(open + 1, close - open - 1);
        const auto value = values.find(*unknown);
        if (value == values.end()) {
            return std::nullopt;
        }
        page += text.substr(at, open - at) + value->second;
        at = close + 1;
    }
    return page + text.substr(at);
}

// ---- The README's block ----

constexpr const char *README_BLOCK_START =
    "<!-- program facts: written from src/ by "
    "`cmake --build build/test --target readme-facts`; do not edit -->";
constexpr const char *README_BLOCK_END = "<!-- end of program facts -->";

std::string readme_block(const program_facts &facts)
{
    std::string head = "| Task | Period | `SCHED_FIFO` priority |";
    std::string rule = "|---|---|---|";
    for (int m = 0; m < facts.mode_count; ++m) {
        head += " Mode " + std::to_string(m) + " |";
        rule += "---|";
    }
    std::string block = std::string(README_BLOCK_START) + "\n" + head + "\n" + rule + "\n";
    for (const facts::task &task : facts.tasks) {
        block += "| " + std::to_string(task.id) + " | " + facts::period_text(task.period_us) +
                 " | " + std::to_string(task.priority) + " |";
        for (const int cell : task.active) {
            block += cell != 0 ? " runs |" : " suspended |";
        }
        block += "\n";
    }
    return block + "\n- Start mode: " + std::to_string(facts.start_mode) +
           ".\n- Each activation of a running task prints `" +
           line_form(facts, "<id>", "<period in µs>") +
           "`.\n- The mode manager polls the requested mode every " +
           facts::period_text(facts.manager_period_us) + ".\n- Real-time rights: `CAP_SYS_NICE`" +
           " or an `rtprio` limit of at least " + std::to_string(highest_priority(facts)) + ".\n" +
           README_BLOCK_END + "\n";
}

// `readme` with its block of facts replaced by `block`; nothing when it has
// no such block.
std::optional<std::string> readme_rewritten(const std::string &readme, const std::string &block)
{
    const size_t start = readme.find(README_BLOCK_START);
    const size_t end = readme.find(README_BLOCK_END, start == std::string::npos ? 0 : start);
    if (start == std::string::npos || end == std::string::npos) {
        return std::nullopt;
    }
    const size_t after = readme.find('\n', end);
    return readme.substr(0, start) + block +
           (after == std::string::npos ? "" : readme.substr(after + 1));
}

// ---- Writing ----

bool read_file(const char *path, std::string *text)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    *text = all.str();
    return in.is_open() && !in.bad();
}

// Writes `text` to `path` whole: to a temporary beside it, then renamed.
bool write_whole(const char *path, const std::string &text)
{
    const std::string temporary = std::string(path) + ".tmp";
    std::ofstream out(temporary);
    out << text;
    out.close();
    if (out && std::rename(temporary.c_str(), path) == 0) {
        return true;
    }
    static_cast<void>(std::remove(temporary.c_str()));
    return false;
}

// The text of the output that `arguments` (after the command's name) ask
// for, or nothing with the reason in *why.
std::optional<std::string> output_text(const program_facts &facts, const std::string &command,
                                       const std::vector<std::string> &arguments, std::string *why)
{
    const size_t count = arguments.size();
    if (command == "json" && count == 1) {
        return json_text(facts);
    }
    if (command == "readme_block" && count == 1) {
        return readme_block(facts);
    }
    if (command == "model_table" &&
        (count == 1 || (count == 2 && arguments[1] == "--every-task"))) {
        if (facts.tasks.size() > MAX_MASK_TASKS) {
            *why = "the model takes 1 to 31 tasks";
            return std::nullopt;
        }
        return table_text(facts, count == 2);
    }
    std::string text;
    if (command == "readme" && count == 1) {
        std::optional<std::string> readme;
        if (read_file(arguments[0].c_str(), &text)) {
            readme = readme_rewritten(text, readme_block(facts));
        }
        *why = "no block of facts to rewrite in " + arguments[0];
        return readme;
    }
    if (command != "page" || count < 2) {
        *why = "usage: write_facts json|readme_block|readme OUTPUT, "
               "write_facts model_table OUTPUT [--every-task], "
               "write_facts page TEMPLATE OUTPUT [NAME=VALUE...]";
        return std::nullopt;
    }
    field_values values = page_fields(facts);
    for (size_t k = 2; k < count; ++k) {
        const size_t equals = arguments[k].find('=');
        if (equals == std::string::npos || equals == 0) {
            *why = arguments[k] + ": not NAME=VALUE";
            return std::nullopt;
        }
        values[arguments[k].substr(0, equals)] = arguments[k].substr(equals + 1);
    }
    std::string unknown;
    std::optional<std::string> page;
    if (read_file(arguments[0].c_str(), &text)) {
        page = filled(text, values, &unknown);
    }
    *why = page || unknown.empty() ? "cannot read " + arguments[0]
                                   : arguments[0] + ": no value for the field @" + unknown + "@";
    return page;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    const std::vector<std::string> arguments(argv + std::min(argc, 2), argv + argc);
    // The page's output is its second argument, every other's its first.
    const size_t output = command == "page" ? 1 : 0;
    // Only a build output is removed on failure, never a source such as the README.
    const bool build_output = command == "json" || command == "readme_block" ||
                              command == "model_table" || command == "page";
    const program_facts facts = facts::of_program();
    std::string why = facts::fault(facts);
    std::optional<std::string> text;
    if (why.empty()) {
        text = output_text(facts, command, arguments, &why);
    } else {
        why = "the facts of src/main.cpp cannot be stated: " + why;
    }
    if (text && write_whole(arguments[output].c_str(), *text)) {
        return 0;
    }
    if (text) {
        why = "cannot write " + arguments[output];
    }
    if (arguments.size() > output && build_output) {
        static_cast<void>(std::remove(arguments[output].c_str()));
    }
    std::cerr << "write_facts: " << why << "\n";
    return 1;
}
