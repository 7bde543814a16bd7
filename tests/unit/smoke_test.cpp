// SPDX-License-Identifier: MIT
// One run of the real program: "q" on its stdin ends it with status 0.

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using rtmodes_test::read_all;
using rtmodes_test::scaled;
using namespace std::chrono_literals;

TEST(Smoke, QuitOnStdinEndsTheProgramWithStatusZero)
{
    int input[2];
    int output[2];
    int errors[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    ASSERT_EQ(pipe(errors), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    // File actions run in the order they were added, so the originals are closed only after the
    // three dup2 calls have copied them. Were input[1] left open in the child, it would hold a
    // write end of its own stdin and never see end of file there.
    for (int fd : {input[0], input[1], output[0], output[1], errors[0], errors[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    char program[] = RTMODES_EXE;
    char *argv[] = {program, nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the ends that the child uses. A write end still open here would keep the
    // reads of output[0] and errors[0] from ever reaching end of file.
    close(input[0]);
    close(output[1]);
    close(errors[1]);

    // Let the tasks print their first lines, then quit.
    std::this_thread::sleep_for(250ms);
    ASSERT_EQ(write(input[1], "q", 1), 1);
    close(input[1]);

    // WNOHANG gives 0 while the child still runs, so the loop polls every 5 ms and a program that
    // ignores "q" fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + scaled(5000ms);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        // After SIGKILL this wait may block: it reaps the child, so no zombie outlives the
        // failure.
        waitpid(child, &status, 0);
        FAIL() << "rtmodes did not end after \"q\"";
    }
    // Nothing drains the pipes before this point, so all that the child prints in its short run
    // has to fit in their buffers.
    const std::string out = read_all(output[0]);
    const std::string err = read_all(errors[0]);
    close(output[0]);
    close(errors[0]);

    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(err, "") << "nothing may be written to stderr";
    EXPECT_FALSE(out.empty()) << "the tasks of mode 0 print at once";
    // regex_match needs the whole line to fit: "Task 3: sto eseguendo 400000" passes, the same
    // text with anything after it does not.
    const std::regex task_line("Task [0-5]: sto eseguendo [1-6]00000");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, task_line)) << "not a task line: " << line;
    }
}

} // namespace
