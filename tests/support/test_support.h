// SPDX-License-Identifier: MIT
// Helpers shared by the test suites: tolerance scaling and rights probes.
#pragma once

#include <chrono>
#include <string>

namespace rtmodes_test {

// Factor from RTMODES_TEST_SLACK (default 1, never below 1) by which every
// timing tolerance and time limit of the suites is multiplied, so that a
// loaded machine can widen them all at once.
double slack();

// A duration scaled by slack().
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// Whether a thread of this process may take SCHED_FIFO. Probed on a
// throw-away thread, so the caller's scheduling never changes.
bool fifo_allowed();

// Why a test is skipped when fifo_allowed() is false.
inline constexpr const char *NO_FIFO_REASON =
    "SCHED_FIFO is not permitted here (needs root, CAP_SYS_NICE or an rtprio limit)";

// The unprivileged user and group that root becomes in drop_realtime_right.
inline constexpr unsigned UNPRIVILEGED_ID = 65534;

// Takes the right to real-time scheduling away from the calling process for
// good: no capability left in the bounding set (so exec cannot hand one on),
// an rtprio limit of 0, and, when run as root, user and group
// UNPRIVILEGED_ID with no supplementary groups. Only async-signal-safe calls,
// so a forked child may call it before exec.
// Result: whether every step that applies to the caller succeeded.
bool drop_realtime_right();

// Reads fd until its end or a read error. Result: every byte read.
std::string read_all(int fd);

} // namespace rtmodes_test
