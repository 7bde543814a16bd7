// SPDX-License-Identifier: MIT
// The tests' mirror of the program's facts (tests/support/program_facts.h)
// against the program's own, its configuration block and its constants,
// linked in from src/: every fact exactly, each difference named. A program
// changed without its mirror fails here, whatever the docs say. Then what
// facts/facts.h derives, on a small set of facts of the test's own.

#include "configuration.h"
#include "facts.h"
#include "program_facts.h"
#include "task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace mirror = rtmodes_facts;

// What differs between the program's facts and the mirror's, one line a
// fact, or nothing.
std::vector<std::string> differences()
{
    std::vector<std::string> wrong;
    // Takes std::string, so the formats and names further down are compared by content, not by
    // address.
    const auto compare = [&wrong](const std::string &what, const std::string &program,
                                  const std::string &expected) {
        if (program != expected) {
            wrong.push_back(what + ": the program has " + program + ", the mirror " + expected);
        }
    };
    // Numbers are compared as decimal text, so that `compare` alone words every difference.
    const auto number = [&compare](const std::string &what, long program, long expected) {
        compare(what, std::to_string(program), std::to_string(expected));
    };
    number("the number of tasks", NUM_TASKS, mirror::TASK_COUNT);
    number("the number of modes", NUM_MODES, mirror::MODE_COUNT);
    // A difference in the counts has been noted just above. The loops then stop at the smaller
    // count, so neither side's tables are read past their end and the shared rows are still
    // compared.
    const int task_count = std::min(NUM_TASKS, mirror::TASK_COUNT);
    const int mode_count = std::min(NUM_MODES, mirror::MODE_COUNT);
    for (int t = 0; t < task_count; ++t) {
        const task_info &task = tasks[t];
        const mirror::task_fact &expected = mirror::TASKS.at(static_cast<size_t>(t));
        const std::string name = "task " + std::to_string(t);
        number(name + "'s id", task.id, expected.id);
        number(name + "'s period (µs)", task.period_us, expected.period_us);
        number(name + "'s priority", task.priority, expected.priority);
        for (int m = 0; m < mode_count; ++m) {
            number(name + "'s cell in mode " + std::to_string(m), modes.active[t][m],
                   mirror::MODE_TABLE[t][m]);
        }
        // Compares the pointer itself: each task has to refer to the one `modes` object, and a
        // copy with equal contents would be reported.
        compare(name + "'s state", task.state == &modes ? "the mode state" : "another",
                "the mode state");
    }
    number("the start mode", modes.current_mode, mirror::START_MODE);
    // Current and requested mode are both held against the one start mode, so a program that began
    // with a change already requested would differ here.
    number("the mode requested at the start", modes.requested_mode, mirror::START_MODE);
    number("the manager's poll period (µs)", manager_info.period_us, mirror::MANAGER_PERIOD_US);
    number("the manager's priority", manager_info.priority, mirror::MANAGER_PRIORITY);
    number("the manager's priority after its first change", MANAGER_PRIORITY_AFTER_CHANGE,
           mirror::MANAGER_PRIORITY_AFTER_CHANGE);
    compare("the manager's state", manager_info.state == &modes ? "the mode state" : "another",
            "the mode state");
    compare("the task line's format", TASK_LINE_FORMAT, mirror::TASK_LINE_FORMAT);
    compare("the task threads' name prefix", TASK_THREAD_PREFIX, mirror::TASK_THREAD_PREFIX);
    compare("the manager thread's name", MANAGER_THREAD_NAME, mirror::MANAGER_THREAD_NAME);
    return wrong;
}

TEST(ProgramFacts, EveryFactOfTheProgramIsTheMirrors)
{
    // All differences are gathered into one message, so a single run shows everything that has to
    // be brought into line.
    std::string all;
    for (const std::string &line : differences()) {
        all += line + "\n";
    }
    EXPECT_TRUE(all.empty()) << "tests/support/program_facts.h and the program differ:\n" << all;
}

// Two tasks of the test's own: one in both modes, one only in mode 0.
facts::program_facts two_tasks()
{
    // Each row gives the id, the period in µs, the priority and one cell per mode. Task 0 runs
    // every 100000 µs at priority 20, task 1 every 250 µs at priority 19. The tests below count on
    // these exact values.
    return {{{0, 100000, 20, {1, 1}}, {1, 250, 19, {1, 0}}},
            2,
            0,
            0,
            50000,
            21,
            1,
            "T%d says %d\n",
            "t",
            "boss"};
}

TEST(DerivedFacts, FollowFromTheFactsGiven)
{
    const facts::program_facts two = two_tasks();
    // Going from mode 1 to mode 0 turns task 1's cell from 0 to 1, so it is woken; the opposite
    // change silences it. Task 0 has a 1 in both modes and appears in neither list.
    EXPECT_EQ(facts::tasks_woken_by(two, 1, 0), std::vector<int>{1});
    EXPECT_EQ(facts::tasks_silenced_by(two, 0, 1), std::vector<int>{1});
    EXPECT_TRUE(facts::tasks_woken_by(two, 0, 1).empty());
    EXPECT_EQ(facts::tasks_in_every_mode(two), std::vector<int>{0});
    // 21 belongs to neither task, whose priorities are 20 and 19, so the highest is not taken from
    // the tasks alone; the lowest is.
    EXPECT_EQ(facts::highest_priority(two), 21);
    EXPECT_EQ(facts::lowest_task_priority(two), 19);
    // 100000 µs is a whole number of milliseconds and is written in ms; 250 µs is not and stays in
    // µs.
    EXPECT_EQ(facts::period_text(100000), "100 ms");
    EXPECT_EQ(facts::period_text(250), "250 µs");
    // The format ends in "\n", but the line comes back without it.
    EXPECT_EQ(facts::task_line(two, 1, 250), "T1 says 250");
    EXPECT_EQ(facts::line_form(two, "{task}", "{period_us}"), "T{task} says {period_us}");
    EXPECT_EQ(facts::task_thread_name(two, 1), "t1");
    // Mode 0 runs both: lines of 15 and 12 bytes, 10 and 4000 a second.
    EXPECT_DOUBLE_EQ(facts::seconds_per_chunk(two), 4096.0 / (15 * 10 + 12 * 4000));
    // An empty answer means no fault. The Fault cases start from this same set, so each refusal
    // there comes from the one planted change.
    EXPECT_EQ(facts::fault(two), "");
}

struct fault_case {
    // Becomes the last part of the test's name, for which GoogleTest takes only letters, digits
    // and underscores.
    const char *name;
    // A plain function pointer, so the lambdas given for it cannot capture anything.
    void (*plant)(facts::program_facts *);
    const char *reason; // the start of fault()'s answer
};

class Fault : public testing::TestWithParam<fault_case> {};

TEST_P(Fault, FactsTheProgramCannotHaveAreRefused)
{
    // Built afresh for every case, so no planted fault carries over to the next one.
    facts::program_facts two = two_tasks();
    GetParam().plant(&two);
    // Only the start is compared, which leaves the rest of the wording free to change; a failure
    // prints the whole answer.
    EXPECT_TRUE(facts::fault(two).starts_with(GetParam().reason)) << facts::fault(two);
}

// Priorities 0 and 100 lie just outside 1..99, start mode 2 is one past the last of two modes, and
// id 0 stands in row 1. The three formats fail in different ways: one number instead of two, no
// line end, and a string where a number belongs. A case runs under a name such as
// "Facts/Fault.FactsTheProgramCannotHaveAreRefused/cell_2".
INSTANTIATE_TEST_SUITE_P(
    Facts, Fault,
    testing::Values(
        fault_case{"priority_0", [](facts::program_facts *f) { f->tasks[1].priority = 0; },
                   "task 1's priority is 0"},
        fault_case{"priority_100", [](facts::program_facts *f) { f->tasks[0].priority = 100; },
                   "task 0's priority is 100"},
        fault_case{"manager_priority_0", [](facts::program_facts *f) { f->manager_priority = 0; },
                   "a priority of the manager"},
        fault_case{"cell_2", [](facts::program_facts *f) { f->tasks[1].active[0] = 2; },
                   "task 1's cell in mode 0 is 2"},
        fault_case{"start_mode_2", [](facts::program_facts *f) { f->start_mode = 2; },
                   "a start mode"},
        fault_case{"period_0", [](facts::program_facts *f) { f->tasks[0].period_us = 0; },
                   "task 0's period is 0"},
        fault_case{"id_not_row", [](facts::program_facts *f) { f->tasks[1].id = 0; },
                   "task 1's id is 0"},
        fault_case{"one_number", [](facts::program_facts *f) { f->line_format = "T%d\n"; },
                   "the line's format"},
        fault_case{"no_line_end", [](facts::program_facts *f) { f->line_format = "%d %d"; },
                   "the line's format"},
        fault_case{"a_string", [](facts::program_facts *f) { f->line_format = "%d %s\n"; },
                   "the line's format"}),
    [](const testing::TestParamInfo<fault_case> &info) { return std::string(info.param.name); });

} // namespace
