// SPDX-License-Identifier: MIT
// The grid check on arrival times made up here, not read from a program:
// it lets through what delivery does to lines on a loaded machine, and
// still catches a task that is off its grid.

#include "checks.h"

#include <functional>

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using rtmodes_test::named_case;
using rtmodes_test::row_name;
using std::chrono::milliseconds;

constexpr std::chrono::nanoseconds PERIOD = 100ms;
constexpr milliseconds TOLERANCE{30};
constexpr size_t LINES = 13;
// When the first line arrived, in the clock's terms; any value serves.
constexpr instant START = std::chrono::seconds(1000000);

// The sizes a case is built from: the check's tolerance and how long
// delivery may hold a line back (which RTMODES_TEST_SLACK widens).
struct sizes {
    std::chrono::nanoseconds tolerance;
    std::chrono::nanoseconds hold;
};

using offsets = std::vector<std::chrono::nanoseconds>;

struct GridCase : named_case {
    // Per line, how far it arrived behind its grid point.
    std::function<offsets(const sizes &)> arrival;
    bool holds;
    // The record ends as the last line arrives, not a while after it.
    bool ends_at_last_line = false;
};

offsets on_time(size_t count = LINES)
{
    offsets none;
    none.assign(count, 0ns);
    return none;
}

// The record goes on well past the last line's delivery, so a line held back
// has had time to arrive and the line after it to show.
instant record_end_after(const std::vector<instant> &times, const sizes &s)
{
    return times.back() + s.tolerance + s.hold + PERIOD;
}

class GridCheck : public testing::TestWithParam<GridCase> {};

TEST_P(GridCheck, JudgesArrivalTimes)
{
    const sizes s{TOLERANCE, hold_limit()};
    const offsets late = GetParam().arrival(s);
    std::vector<instant> times;
    for (size_t k = 0; k < late.size(); ++k) {
        times.emplace_back(START + static_cast<long long>(k) * PERIOD + late[k]);
    }
    const instant end = GetParam().ends_at_last_line ? times.back() : record_end_after(times, s);
    const testing::AssertionResult verdict =
        grid_holds(times, times.size(), PERIOD, TOLERANCE, end);
    EXPECT_EQ(static_cast<bool>(verdict), GetParam().holds) << verdict.message();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Delivery, GridCheck,
    testing::Values(
        GridCase{{"OnTheGrid"}, [](const sizes &) { return on_time(); }, true},
        GridCase{{"JitterWithinTheTolerance"}, [](const sizes &s) {
            offsets o = on_time();
            for (size_t k = 1; k < o.size(); k += 2) { o[k] = s.tolerance * 2 / 3; }
            return o; }, true},
        GridCase{{"OneHeldBackThenBackOnTheGrid"}, [](const sizes &s) {
            offsets o = on_time(); o[5] = s.hold; return o; }, true},
        GridCase{{"AHeldBackBurst"}, [](const sizes &s) {
            offsets o = on_time(); o[5] = s.tolerance + s.hold / 2; o[6] = s.hold / 2; return o; },
            true},
        GridCase{{"HeldBackAtTheRecordEnd"}, [](const sizes &s) {
            offsets o = on_time(); o.back() = s.hold; return o; }, true, true},
        // A long hold delivers a period's lines or more in one burst.
        GridCase{{"ALongHoldDeliversSeveralLinesAtOnce"}, [](const sizes &s) {
            offsets o = on_time();
            for (size_t k = 4; k < 8; ++k) { o[k] = s.hold - PERIOD * static_cast<long long>(k - 4); }
            return o; }, true},
        GridCase{{"ManyHoldsEachFollowedByTheGrid"}, [](const sizes &s) {
            offsets o = on_time();
            for (size_t k = 1; k < o.size(); k += 2) { o[k] = 2 * s.tolerance; }
            return o; }, true},
        GridCase{{"TheFirstHeldBack"}, [](const sizes &s) {
            offsets o = on_time(); o[0] = s.hold; return o; }, false}),
    row_name<GridCase>);

// Faults of the task, not of delivery.
INSTANTIATE_TEST_SUITE_P(
    Faults, GridCheck,
    testing::Values(
        // A relative sleep: every pass adds its own latency to the grid.
        GridCase{{"SteadyDrift"}, [](const sizes &s) {
            offsets o = on_time();
            for (size_t k = 0; k < o.size(); ++k) { o[k] = s.tolerance * static_cast<long long>(k) / 10; }
            return o; }, false},
        // Off the grid from a line in the last quarter on: a phase lost once.
        GridCase{{"OffTheGridFromTheLastQuarter"}, [](const sizes &s) {
            offsets o = on_time();
            for (size_t k = 10; k < o.size(); ++k) { o[k] = 2 * s.tolerance; }
            return o; }, false},
        // Late lines a period apart at the end are no hold in delivery.
        GridCase{{"LateAPeriodApartAtTheRecordEnd"}, [](const sizes &s) {
            offsets o = on_time(); o[11] = 2 * s.tolerance; o[12] = 3 * s.tolerance; return o; },
            false, true},
        GridCase{{"APeriodTooLong"}, [](const sizes &) {
            offsets o = on_time();
            for (size_t k = 0; k < o.size(); ++k) { o[k] = PERIOD * static_cast<long long>(k) / 10; }
            return o; }, false},
        GridCase{{"APeriodTooShort"}, [](const sizes &) {
            offsets o = on_time();
            for (size_t k = 0; k < o.size(); ++k) { o[k] = -PERIOD * static_cast<long long>(k) / 10; }
            return o; }, false},
        GridCase{{"ALineEarly"}, [](const sizes &s) {
            offsets o = on_time(); o[7] = -2 * s.tolerance; return o; }, false},
        GridCase{{"MoreThanAQuarterOfTheLinesEarly"}, [](const sizes &s) {
            offsets o = on_time();
            for (size_t k = 1; k < o.size(); k += 3) { o[k] = -2 * s.tolerance; }
            return o; }, false}),
    row_name<GridCase>);
// clang-format on

} // namespace
