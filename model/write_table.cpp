// SPDX-License-Identifier: MIT
// Writes the program's mode table as the Promela header table.pml that
// model/modes.pml includes. It is linked with src/main.cpp itself, so it
// reads the table that the program is compiled with, whatever its layout,
// and a change of that table reaches the model at the next build.
//
//   model_table OUTPUT [--every-task]
//
// By default one task stands for every row of its pattern (the first task
// with that row), as model/README.md explains; --every-task models all of
// them. Exit status 1, with the reason on stderr, when the table cannot be
// modelled: then the build stops.

#include "task.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// The program's mode state, defined in src/main.cpp.
extern mode_state modes;

namespace {

// Bit t of a mode's mask is task t's cell, and Promela's int has 32 bits.
constexpr int MAX_MASK_TASKS = 31;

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

long mode_mask(const mode_state *state, int m)
{
    long mask = 0;
    for (int t = 0; t < NUM_TASKS; ++t) {
        mask |= static_cast<long>(state->active[t][m]) << t;
    }
    return mask;
}

// "P(a) sep P(b) ..." over the modelled tasks.
std::string over_tasks(const std::vector<int> &tasks, const char *form, const char *separator)
{
    std::string text;
    char item[64];
    for (size_t k = 0; k < tasks.size(); ++k) {
        static_cast<void>(snprintf(item, sizeof item, form, tasks[k]));
        text += (k == 0 ? "" : separator);
        text += item;
    }
    return text;
}

std::string table_text(const mode_state *state, bool every_task)
{
    std::ostringstream out;
    std::vector<int> modelled;
    out << "// Written by model_table from the mode table compiled into the program\n"
           "// (src/main.cpp). Not to be edited: the build writes it anew.\n"
           "//\n// task";
    for (int m = 0; m < NUM_MODES; ++m) {
        out << "  mode " << m;
    }
    out << "  modelled by\n";
    for (int t = 0; t < NUM_TASKS; ++t) {
        out << "// " << std::string(4 - std::to_string(t).size(), ' ') << t;
        for (int m = 0; m < NUM_MODES; ++m) {
            out << "       " << state->active[t][m];
        }
        const int s = stand_in(state, t, every_task);
        out << "  task " << s << "\n";
        if (s == t) {
            modelled.push_back(t);
        }
    }
    out << "\n#define NUM_TASKS " << NUM_TASKS << "\n#define NUM_MODES " << NUM_MODES
        << "\n#define START_CURRENT_MODE " << state->current_mode
        << "\n#define START_REQUESTED_MODE " << state->requested_mode << "\n";
    out << "#define ACTIVE_MASK(m) (";
    for (int m = 0; m < NUM_MODES; ++m) {
        out << (m == 0 ? "" : " + ") << mode_mask(state, m) << " * ((m) == " << m << ")";
    }
    out << ")\n#define ANY_MODE(v) if";
    for (int m = 0; m < NUM_MODES; ++m) {
        out << " :: v = " << m;
    }
    out << " fi\n";
    out << "#define MODELLED(i) (" << over_tasks(modelled, "(i) == %d", " || ") << ")\n";
    out << "#define FOR_EACH_TASK(X) " << over_tasks(modelled, "X(%d)", "; ") << "\n";
    out << "#define ANY_TASK(P) (" << over_tasks(modelled, "P(%d)", " || ") << ")\n";
    out << "#define EVERY_TASK(P) (" << over_tasks(modelled, "P(%d)", " && ") << ")\n";
    out << "#define RUN_TASKS " << over_tasks(modelled, "run task(%d)", "; ") << "\n";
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
    const std::string fault = table_fault(&modes);
    if (!fault.empty()) {
        std::cerr << "model_table: the mode table of src/main.cpp cannot be modelled: " << fault
                  << "\n";
        return 1;
    }
    std::ofstream out(argv[1]);
    out << table_text(&modes, every_task);
    out.close();
    if (!out) {
        std::cerr << "model_table: cannot write " << argv[1] << "\n";
        // A partial table must not be taken for a whole one by the next build.
        static_cast<void>(std::remove(argv[1]));
        return 1;
    }
    return 0;
}
