// SPDX-License-Identifier: MIT
// The program's configuration block, defined in main.cpp: the mode table and
// the mode in force, the task set, and the mode manager's descriptor. The
// build's fact writer (facts/) and the tests that compare the facts link
// that block and read them.
#pragma once

#include "task.h"

extern mode_state modes;
extern task_info tasks[NUM_TASKS];
extern task_info manager_info;
