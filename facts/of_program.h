// SPDX-License-Identifier: MIT
// The program's own facts as a value: its configuration block and constants
// (src/), for whoever links rtmodes_configuration: the fact writer, and the
// docs test that reads the writer's outputs back.
#pragma once

#include "configuration.h"
#include "facts.h"
#include "task.h"

namespace facts {

inline program_facts of_program()
{
    program_facts facts{{},
                        NUM_MODES,
                        modes.current_mode,
                        modes.requested_mode,
                        manager_info.period_us,
                        manager_info.priority,
                        MANAGER_PRIORITY_AFTER_CHANGE,
                        TASK_LINE_FORMAT,
                        TASK_THREAD_PREFIX,
                        MANAGER_THREAD_NAME};
    for (const task_info &task : tasks) {
        const int32_t *row = modes.active[task.id];
        facts.tasks.push_back({task.id, task.period_us, task.priority, {row, row + NUM_MODES}});
    }
    return facts;
}

} // namespace facts
