// SPDX-License-Identifier: MIT
// Arithmetic on POSIX time values. Pure functions: no state, no locks, no
// system calls, so any number of threads may use them on distinct records.
//
// A time value is normalised when 0 <= tv_nsec < NSEC_PER_SEC. Seconds are
// signed: one nanosecond short of zero is (-1 s, NSEC_PER_SEC - 1 ns).
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>

// Absolute times are seconds since 1970, past 2^31 in January 2038: with
// 32-bit seconds the sums would wrap negative and every sleep until such a
// time would fail at once, leaving the real-time threads spinning.
static_assert(std::numeric_limits<decltype(timespec::tv_sec)>::is_signed &&
                  std::numeric_limits<decltype(timespec::tv_sec)>::digits >= 63,
              "timespec seconds are narrower than 64 bits: build with "
              "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

inline constexpr int64_t NSEC_PER_SEC = 1000000000;
inline constexpr int64_t NSEC_PER_USEC = 1000;
inline constexpr int64_t USEC_PER_SEC = 1000000;

// Advances *t in place by us microseconds.
// Preconditions: *t is normalised; 0 <= us <= USEC_PER_SEC (one second).
// Result: *t is the exact, normalised sum (one carry into the seconds at most).
void timespec_add_us(timespec *t, int64_t us);

// Three-way comparison of two normalised time values, seconds first.
// Result: 1 when *a is later than *b, -1 when earlier, 0 when equal.
int32_t timespec_cmp(const timespec *a, const timespec *b);

// Stores *a - *b in *d, borrowing one second when a's nanoseconds are smaller.
// Preconditions: *a and *b are normalised; d may be the same record as a or b.
// Result: always 1; *d is normalised and negative when *a is earlier than *b.
int32_t timespec_sub(timespec *d, const timespec *a, const timespec *b);
