// SPDX-License-Identifier: MIT
#include "time_utils.h"

void timespec_add_us(timespec *t, int64_t us)
{
    // Within the contract the sum stays below two seconds, so one carry
    // always restores a normalised value.
    t->tv_nsec += us * NSEC_PER_USEC;
    if (t->tv_nsec >= NSEC_PER_SEC) {
        t->tv_nsec -= NSEC_PER_SEC;
        t->tv_sec += 1;
    }
}

int32_t timespec_cmp(const timespec *a, const timespec *b)
{
    if (a->tv_sec > b->tv_sec) {
        return 1;
    }
    if (a->tv_sec < b->tv_sec) {
        return -1;
    }
    if (a->tv_nsec > b->tv_nsec) {
        return 1;
    }
    if (a->tv_nsec == b->tv_nsec) {
        return 0;
    }
    return -1;
}

int32_t timespec_sub(timespec *d, const timespec *a, const timespec *b)
{
    // Decide the borrow on the operands as they are on entry, so that d may
    // alias a or b.
    const bool borrow = a->tv_nsec < b->tv_nsec;
    const int64_t nsec = a->tv_nsec - b->tv_nsec;
    const int64_t sec = a->tv_sec - b->tv_sec;
    d->tv_nsec = borrow ? nsec + NSEC_PER_SEC : nsec;
    d->tv_sec = borrow ? sec - 1 : sec;
    return 1;
}
