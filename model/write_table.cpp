// SPDX-License-Identifier: MIT
// Writes the program's facts as the Promela header table.pml that the
// models include (model/modes.pml, model/priorities.pml): the mode table,
// the start modes, the tasks' priorities and the manager's. It is linked
// with src/main.cpp itself, so it reads the tables and the descriptor that
// the program is compiled with, whatever their layout, and a change of them
// reaches the models at the next build.
//
//   model_table OUTPUT [--every-task]
//
// By default one task stands for every row of its pattern (the first task
// with that row), as model/README.md explains; --every-task models all of
// them; the posts and the priorities always cover every row. Exit status 1,
// with the reason on stderr, when the facts cannot be modelled: then the
// build stops.

#include "configuration.h"
#include "task.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bit t of a mode's mask is task t's cell, and Promela's int has 32 bits.
constexpr int MAX_MASK_TASKS = 31;

// SCHED_FIFO's static priorities on Linux.
constexpr int32_t LOWEST_FIFO_PRIORITY = 1;
constexpr int32_t HIGHEST_FIFO_PRIORITY = 99;

bool same_row(const mode_state *state, int a, int b)
{
    for (int m = 0; m < NUM_MODES; ++m) {
        if (state->active[a][m] != state->active[b][m]) {
            return false;
        }
    }
    return true;
}

// The task that stands for task t: the first with the same row, or t
// itself when every task is modelled.
int stand_in(const mode_state *state, int t, bool every_task)
{
    if (every_task) {
        return t;
    }
    for (int s = 0; s < t; ++s) {
        if (same_row(state, s, t)) {
            return s;
        }
    }
    return t;
}

// Why the table cannot be modelled, or empty when it can.
std::string table_fault(const mode_state *state)
{
    if (NUM_TASKS > MAX_MASK_TASKS || NUM_TASKS < 1 || NUM_MODES < 1) {
        return "the model takes 1 to " + std::to_string(MAX_MASK_TASKS) +
               " tasks and at least one mode";
    }
    for (int t = 0; t < NUM_TASKS; ++t) {
        for (int m = 0; m < NUM_MODES; ++m) {
            const int32_t cell = state->active[t][m];
            if (cell != 0 && cell != 1) {
                return "cell (task " + std::to_string(t) + ", mode " + std::to_string(m) + ") is " +
                       std::to_string(cell) + ", not 0 or 1";
            }
        }
    }
    for (const int32_t mode : {state->current_mode, state->requested_mode}) {
        if (mode < 0 || mode >= NUM_MODES) {
            return "a start mode is " + std::to_string(mode) + ", not a column of the table";
        }
    }
    return "";
}

bool fifo_priority(int32_t priority)
{
    return priority >= LOWEST_FIFO_PRIORITY && priority <= HIGHEST_FIFO_PRIORITY;
}

// Why the priorities cannot be modelled, or empty when they can.
std::string priority_fault(const task_info set[NUM_TASKS], const task_info *manager)
{
    for (int t = 0; t < NUM_TASKS; ++t) {
        if (!fifo_priority(set[t].priority)) {
            return "task " + std::to_string(t) + "'s priority is " +
                   std::to_string(set[t].priority) + ", not a SCHED_FIFO priority (1..99)";
        }
    }
    for (const int32_t priority : {manager->priority, MANAGER_PRIORITY_AFTER_CHANGE}) {
        if (!fifo_priority(priority)) {
            return "a priority of the manager is " + std::to_string(priority) +
                   ", not a SCHED_FIFO priority (1..99)";
        }
    }
    return "";
}

// The priority of the real-time load of model/priorities.pml: just below
// every task, above the manager after its first change. Result: 0 when no
// priority lies between the two.
int32_t load_priority(const task_info set[NUM_TASKS])
{
    int32_t lowest = set[0].priority;
    for (int t = 1; t < NUM_TASKS; ++t) {
        lowest = set[t].priority < lowest ? set[t].priority : lowest;
    }
    return lowest - 1 > MANAGER_PRIORITY_AFTER_CHANGE ? lowest - 1 : 0;
}

// The last row that some change makes enter activity (inactive in one
// mode, active in another). Result: -1 when no row ever enters.
int last_entering_row(const mode_state *state)
{
    int last = -1;
    for (int t = 0; t < NUM_TASKS; ++t) {
        for (int m = 0; m < NUM_MODES; ++m) {
            if (state->active[t][m] != state->active[t][0]) {
                last = t;
            }
        }
    }
    return last;
}

long mode_mask(const mode_state *state, int m)
{
    long mask = 0;
    for (int t = 0; t < NUM_TASKS; ++t) {
        mask |= static_cast<long>(state->active[t][m]) << t;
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

// The comment at the head of table.pml: the rows as the program has them.
// Result: the tasks that the mode model runs.
std::vector<int> head_comment(std::ostream &out, const mode_state *state,
                              const task_info set[NUM_TASKS], bool every_task)
{
    std::vector<int> modelled;
    out << "// Written by model_table from the tables and the manager's descriptor compiled\n"
           "// into the program (src/main.cpp). Not to be edited: the build writes it anew.\n"
           "//\n// task  priority";
    for (int m = 0; m < NUM_MODES; ++m) {
        out << "  mode " << m;
    }
    out << "  modelled by\n";
    for (int t = 0; t < NUM_TASKS; ++t) {
        const std::string id = std::to_string(t);
        const std::string priority = std::to_string(set[t].priority);
        out << "// " << std::string(4 - id.size(), ' ') << id
            << std::string(10 - priority.size(), ' ') << priority;
        for (int m = 0; m < NUM_MODES; ++m) {
            out << "       " << state->active[t][m];
        }
        const int s = stand_in(state, t, every_task);
        out << "  task " << s << "\n";
        if (s == t) {
            modelled.push_back(t);
        }
    }
    return modelled;
}

std::string table_text(const mode_state *state, const task_info set[NUM_TASKS],
                       const task_info *manager, bool every_task)
{
    std::ostringstream out;
    const std::vector<int> modelled = head_comment(out, state, set, every_task);
    std::vector<int> rows(NUM_TASKS);
    for (int t = 0; t < NUM_TASKS; ++t) {
        rows[static_cast<size_t>(t)] = t;
    }
    out << "\n#define NUM_TASKS " << NUM_TASKS << "\n#define NUM_MODES " << NUM_MODES
        << "\n#define START_CURRENT_MODE " << state->current_mode
        << "\n#define START_REQUESTED_MODE " << state->requested_mode << "\n";
    out << "#define ACTIVE_MASK(m) (";
    for (int m = 0; m < NUM_MODES; ++m) {
        out << (m == 0 ? "" : " + ") << mode_mask(state, m) << " * ((m) == " << m << ")";
    }
    out << ")\n// Whether task t runs in mode m: bit t of the mode's mask.\n"
           "#define ACTIVE(t, m) ((ACTIVE_MASK(m) >> (t)) & 1)\n"
           "#define ANY_MODE(v) if";
    for (int m = 0; m < NUM_MODES; ++m) {
        out << " :: v = " << m;
    }
    out << " fi\n";
    out << "// The tasks that the mode model runs, one for each distinct row.\n";
    out << "#define MODELLED(i) (" << over_tasks(modelled, "(i) == %d", " || ") << ")\n";
    out << "#define FOR_EACH_TASK(X) " << over_tasks(modelled, "X(%d)", "; ") << "\n";
    out << "#define ANY_TASK(P) (" << over_tasks(modelled, "P(%d)", " || ") << ")\n";
    out << "#define EVERY_TASK(P) (" << over_tasks(modelled, "P(%d)", " && ") << ")\n";
    out << "#define RUN_TASKS " << over_tasks(modelled, "run task(%d)", "; ") << "\n";
    out << "// Every row of the table, whether its task runs in the mode model or not.\n";
    out << "#define FOR_EACH_ROW(X) " << over_tasks(rows, "X(%d)", "; ") << "\n";
    out << "#define ANY_ROW(P) (" << over_tasks(rows, "P(%d)", " || ") << ")\n";
    out << "#define LAST_ENTERING_ROW " << last_entering_row(state) << "\n";
    out << "// SCHED_FIFO priorities: each task's, the manager's until its first change\n"
           "// and after it, and the real-time load's (0: none fits between).\n";
    out << "#define TASK_PRIORITY(t) (";
    for (int t = 0; t < NUM_TASKS; ++t) {
        out << (t == 0 ? "" : " + ") << set[t].priority << " * ((t) == " << t << ")";
    }
    out << ")\n#define MANAGER_PRIORITY " << manager->priority
        << "\n#define MANAGER_PRIORITY_AFTER_CHANGE " << MANAGER_PRIORITY_AFTER_CHANGE
        << "\n#define LOAD_PRIORITY " << load_priority(set) << "\n";
    return out.str();
}

} // namespace

int main(int argc, char **argv)
{
    const bool every_task = argc == 3 && std::strcmp(argv[2], "--every-task") == 0;
    if (argc < 2 || argc > 3 || (argc == 3 && !every_task)) {
        std::cerr << "usage: model_table OUTPUT [--every-task]\n";
        return 1;
    }
    std::string fault = table_fault(&modes);
    if (fault.empty()) {
        fault = priority_fault(tasks, &manager_info);
    }
    if (!fault.empty()) {
        std::cerr << "model_table: the facts of src/main.cpp cannot be modelled: " << fault << "\n";
        return 1;
    }
    std::ofstream out(argv[1]);
    out << table_text(&modes, tasks, &manager_info, every_task);
    out.close();
    if (!out) {
        std::cerr << "model_table: cannot write " << argv[1] << "\n";
        // A partial table must not be taken for a whole one by the next build.
        static_cast<void>(std::remove(argv[1]));
        return 1;
    }
    return 0;
}
