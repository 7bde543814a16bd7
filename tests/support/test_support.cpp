// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <cstdlib>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace rtmodes_test {

double slack()
{
    const char *text = std::getenv("RTMODES_TEST_SLACK");
    if (text == nullptr) {
        return 1.0;
    }
    const double value = std::strtod(text, nullptr);
    return value > 1.0 ? value : 1.0;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base)
{
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(base.count()) * slack()));
}

namespace {

void *try_fifo(void *result)
{
    sched_param param{};
    param.sched_priority = 1;
    *static_cast<bool *>(result) = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    return nullptr;
}

} // namespace

bool fifo_allowed()
{
    bool allowed = false;
    pthread_t probe{};
    if (pthread_create(&probe, nullptr, try_fifo, &allowed) != 0) {
        return false;
    }
    pthread_join(probe, nullptr);
    return allowed;
}

bool drop_realtime_right()
{
    constexpr int HIGHEST_CAPABILITY = 63;
    // Without CAP_SETPCAP these fail, and there is then nothing to drop.
    for (int cap = 0; cap <= HIGHEST_CAPABILITY; ++cap) {
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    const rlimit no_rtprio{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &no_rtprio) != 0) {
        return false;
    }
    if (geteuid() != 0) {
        return true;
    }
    return setgroups(0, nullptr) == 0 &&
           setresgid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0 &&
           setresuid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0;
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace rtmodes_test
