// SPDX-License-Identifier: MIT
#include "case_table.h"
#include "test_support.h"
#include "time_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

// Found by argument-dependent lookup, so both live beside timespec itself.
static bool operator==(const timespec &a, const timespec &b)
{
    // Fields are compared as they stand, so {0, 1000000000} does not equal {1, 0}: a sum of the
    // right length that was left unnormalised fails too.
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Lets gtest print a timespec in failure messages.
static void PrintTo(const timespec &t, std::ostream *os)
{
    *os << "(" << t.tv_sec << " s, " << t.tv_nsec << " ns)";
}

namespace {

using rtmodes_test::named_case;
using rtmodes_test::row_name;

// 999999999, the largest nanosecond field of a normalised timespec.
constexpr int64_t LAST_NSEC = NSEC_PER_SEC - 1;
// The last second that 32-bit seconds hold (January 2038), and ten seconds
// past it: with 32-bit seconds the later times wrap negative.
constexpr int64_t LAST_32_BIT_SEC = (int64_t{1} << 31) - 1;
// 2147483658, which would wrap to -2147483638 in 32 bits.
constexpr int64_t PAST_2038_SEC = (int64_t{1} << 31) + 10;

// One sum, `start` plus `us` microseconds. The rows stay within 0 to USEC_PER_SEC, so one carry is
// enough: 999999999 + 1000000000 = 1999999999 ns, which is one second and 999999999 ns.
struct AddCase : named_case {
    timespec start;
    int64_t us;
    timespec expected;
};

class TimespecAddUs : public testing::TestWithParam<AddCase> {};

TEST_P(TimespecAddUs, GivesExactNormalisedSum)
{
    const AddCase &c = GetParam();
    timespec t = c.start;
    timespec_add_us(&t, c.us);
    EXPECT_EQ(t, c.expected);
}

// The first row adds 1000 ns to 999999000 and lands on exactly 1000000000, which must become {8,
// 0}; the row at NSEC_PER_SEC - 1001 stops at 999999999 and must not carry. A time before the
// epoch keeps its nanoseconds positive: {-1, 999999999} is -1 ns, and 1000 ns more gives {0, 999}.
INSTANTIATE_TEST_SUITE_P(
    CarryBoundaries, TimespecAddUs,
    testing::Values(
        AddCase{{"LandingExactlyOnASecondCarries"}, {7, NSEC_PER_SEC - 1000}, 1, {8, 0}},
        AddCase{
            {"LargestTaskPeriodLandingOnASecond"}, {7, NSEC_PER_SEC - 600000000}, 600000, {8, 0}},
        AddCase{{"OneNanosecondPastTheSecond"}, {7, NSEC_PER_SEC - 600000000 + 1}, 600000, {8, 1}},
        AddCase{{"NoCarryBelowASecond"}, {7, 0}, 600000, {7, 600000000}},
        AddCase{{"OneNanosecondBelowTheCarry"}, {7, NSEC_PER_SEC - 1001}, 1, {7, LAST_NSEC}},
        AddCase{{"LargestSumNeedsOneCarry"}, {7, LAST_NSEC}, USEC_PER_SEC, {8, LAST_NSEC}},
        AddCase{{"WholeSecondFromZero"}, {7, 0}, USEC_PER_SEC, {8, 0}},
        AddCase{{"ZeroLeavesValueUnchanged"}, {7, 123456789}, 0, {7, 123456789}},
        AddCase{{"NegativeSecondsCarryTowardsZero"}, {-1, LAST_NSEC}, 1, {0, 999}},
        AddCase{{"SecondsBeyond32Bits"},
                {int64_t{1} << 40, 900000000},
                200000,
                {(int64_t{1} << 40) + 1, 100000000}},
        AddCase{{"CarryPastTheLast32BitSecond"},
                {LAST_32_BIT_SEC, 900000000},
                200000,
                {LAST_32_BIT_SEC + 1, 100000000}},
        AddCase{
            {"CarryPast2038"}, {PAST_2038_SEC, NSEC_PER_SEC - 1000}, 1, {PAST_2038_SEC + 1, 0}}),
    row_name<AddCase>);

TEST(TimespecAddUsGrid, ManyPeriodsAddUpWithoutDrift)
{
    // A whole hour of 100 ms steps must land exactly one hour later: any
    // rounding in the carry would show up here as drift.
    timespec t = {1000, 123456789};
    // 36000 steps of 0.1 s are 3600 s. Every tenth step carries, and the nanoseconds must come
    // back to 123456789.
    constexpr int steps = 36000;
    for (int i = 0; i < steps; ++i) {
        timespec_add_us(&t, 100000);
    }
    EXPECT_EQ(t, (timespec{1000 + 3600, 123456789}));
}

struct CmpCase : named_case {
    timespec a;
    timespec b;
    int32_t expected;
};

class TimespecCmp : public testing::TestWithParam<CmpCase> {};

TEST_P(TimespecCmp, OrdersByTimeAndIsAntisymmetric)
{
    const CmpCase &c = GetParam();
    EXPECT_EQ(timespec_cmp(&c.a, &c.b), c.expected);
    // Swapping the operands must flip the sign. The results are compared as exact values, so -1, 0
    // and 1 are required, not just any negative or positive number.
    EXPECT_EQ(timespec_cmp(&c.b, &c.a), -c.expected);
}

// 2^40 has only zeros in its low 32 bits, so a comparison that cut the seconds' difference to 32
// bits would take the FarApart64BitSeconds times for equal seconds and let the nanoseconds decide
// wrongly.
INSTANTIATE_TEST_SUITE_P(
    Orders, TimespecCmp,
    testing::Values(CmpCase{{"Equal"}, {5, 42}, {5, 42}, 0},
                    CmpCase{{"SecondsDecideBeforeNanoseconds"}, {5, 0}, {4, LAST_NSEC}, 1},
                    CmpCase{{"NanosecondsDecideOnEqualSeconds"}, {5, 1}, {5, 0}, 1},
                    CmpCase{{"SecondsAreSigned"}, {-1, LAST_NSEC}, {0, 0}, -1},
                    CmpCase{{"BothNegative"}, {-2, 0}, {-1, 0}, -1},
                    CmpCase{{"FarApart64BitSeconds"}, {int64_t{1} << 40, 0}, {0, LAST_NSEC}, 1},
                    CmpCase{
                        {"Past2038IsLater"}, {PAST_2038_SEC, 0}, {LAST_32_BIT_SEC, LAST_NSEC}, 1},
                    CmpCase{{"Past2038AgainstTheEpoch"}, {PAST_2038_SEC, 0}, {0, 0}, 1}),
    row_name<CmpCase>);

struct SubCase : named_case {
    timespec a;
    timespec b;
    timespec expected;
};

class TimespecSub : public testing::TestWithParam<SubCase> {};

TEST_P(TimespecSub, GivesNormalisedDifferenceAndReturnsOne)
{
    const SubCase &c = GetParam();
    // No row expects -99 in either field, so a result that was never written shows up.
    timespec d{-99, -99};
    EXPECT_EQ(timespec_sub(&d, &c.a, &c.b), 1);
    EXPECT_EQ(d, c.expected);
}

// The result may share storage with either operand. Take {5, 100} - {2, 300}: the borrow gives {2,
// 999999800}. If the nanoseconds were stored into `a` before the borrow was decided, 999999800
// against 300 would look like no borrow and the seconds would come out as 3.
TEST_P(TimespecSub, AliasedResultBorrowsOnEntryValues)
{
    const SubCase &c = GetParam();
    timespec into_a = c.a;
    EXPECT_EQ(timespec_sub(&into_a, &into_a, &c.b), 1);
    EXPECT_EQ(into_a, c.expected);

    timespec into_b = c.b;
    EXPECT_EQ(timespec_sub(&into_b, &c.a, &into_b), 1);
    EXPECT_EQ(into_b, c.expected);
}

// A negative difference keeps its nanoseconds in 0 to 999999999 and puts the sign in the seconds:
// {1, 0} - {1, 1} is -1 ns, written {-1, 999999999}. In BorrowAcross2038 the seconds differ by 11
// and the borrow takes one, leaving 10.
INSTANTIATE_TEST_SUITE_P(
    Borrows, TimespecSub,
    testing::Values(
        SubCase{{"NoBorrow"}, {5, 300}, {2, 100}, {3, 200}},
        SubCase{{"Borrow"}, {5, 100}, {2, 300}, {2, NSEC_PER_SEC - 200}},
        SubCase{{"EqualNanosecondsBorrowNothing"}, {5, 7}, {3, 7}, {2, 0}},
        SubCase{{"EqualOperands"}, {5, 7}, {5, 7}, {0, 0}},
        SubCase{{"EarlierBySeconds"}, {1, 0}, {2, 0}, {-1, 0}},
        SubCase{{"EarlierByOneNanosecond"}, {1, 0}, {1, 1}, {-1, LAST_NSEC}},
        SubCase{{"LargestBorrow"}, {3, 0}, {2, LAST_NSEC}, {0, 1}},
        SubCase{{"BorrowAcross2038"},
                {PAST_2038_SEC, 100},
                {LAST_32_BIT_SEC, 300},
                {10, NSEC_PER_SEC - 200}},
        SubCase{{"Past2038SinceTheEpoch"}, {PAST_2038_SEC, 5}, {0, 0}, {PAST_2038_SEC, 5}},
        SubCase{{"EpochMinusPast2038"}, {0, 0}, {PAST_2038_SEC, 0}, {-PAST_2038_SEC, 0}}),
    row_name<SubCase>);

// It only has to exist: the default action of SIGUSR1 would end the process, and an ignored signal
// would not interrupt the sleep.
void ignore_signal(int /*signal*/)
{
}

// The build's 64-bit time reaches the clock calls as well as the arithmetic:
// an absolute sleep until a time past January 2038 blocks, where a 32-bit
// call would refuse it at once and leave a periodic thread spinning.
TEST(ClockPast2038, AbsoluteSleepUntilSuchATimeBlocks)
{
    // No SA_RESTART: the signal ends the sleep with EINTR.
    struct sigaction wake = {};
    wake.sa_handler = ignore_signal;
    sigemptyset(&wake.sa_mask);
    struct sigaction previous = {};
    sigaction(SIGUSR1, &wake, &previous);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    // A plain int is enough: the sleeper writes it before it ends, and it is read only after the
    // join.
    int result = -1;
    std::thread sleeper([&] {
        tid = gettid();
        const timespec until = {PAST_2038_SEC, 0};
        // clock_nanosleep returns the error number itself and leaves errno alone, so `result` can
        // be compared with EINTR directly.
        result = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr);
        returned = true;
    });
    const auto seen_sleeping = [&] {
        // `tid` stays 0 until the sleeper has stored its own, and until then there is no thread to
        // look up.
        return tid != 0 && rtmodes_test::in_clock_sleep(rtmodes_test::wait_of(getpid(), tid));
    };
    // The wait ends on either outcome, so a sleep refused at once does not use up the whole
    // timeout; the last `!returned` then tells the two apart.
    const bool slept =
        rtmodes_test::eventually([&] { return returned || seen_sleeping(); },
                                 rtmodes_test::scaled(std::chrono::milliseconds(5000))) &&
        !returned;
    // Until the sleeper is out of its sleep: a signal sent before the sleep
    // began would be lost.
    while (!returned) {
        // The thread is not joined yet, so its handle stays valid even if it finishes between the
        // check and this call.
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sleeper.join();
    // Restored only after the join: with the former action back in place, a SIGUSR1 still on its
    // way to the sleeper could end the whole test program.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(slept) << "the thread was not seen in its sleep until " << PAST_2038_SEC
                       << " s; the sleep returned " << result;
    EXPECT_EQ(result, EINTR) << "the sleep ended by itself, not by the signal";
}

} // namespace
