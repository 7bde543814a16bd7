# SPDX-License-Identifier: MIT
"""Key scripts, the keys a tool types at the program and when: read from
the command line, written back, and the tools' default scripts, made from
the program's facts so that they keep their purpose when the task set
changes. Times are seconds from the start of a run; the program starts a
few ms after it, and its manager's polls follow from there on its grid."""

import math

from .errors import fail
from .facts import KEY_OF_MODE, QUIT_KEY

# bench/timeline's run: the other mode near 2 s, back near 5.2 s, quit near 8 s.
TIMELINE_NEAR_S = (2.0, 5.2, 8.0)
# bench/sched-trace's run: the other mode near TRACE_AWAY_NEAR_S; back after
# a whole number of the periods of the tasks it woke, at most TRACE_MAX_GAP_S
# where the periods allow (trace_gap_us); quit TRACE_QUIT_AFTER_S later.
TRACE_AWAY_NEAR_S = 1.0
TRACE_MAX_GAP_S = 3.0
TRACE_QUIT_AFTER_S = 2.0


def parse_keys(text):
    """"2:b,5:a,8:q" -> [(2.0, "b"), (5.0, "a"), (8.0, "q")], sorted by time."""
    keys = []
    for item in text.split(","):
        when, _, key = item.strip().partition(":")
        try:
            seconds = float(when)
        except ValueError:
            seconds = None
        if len(key) != 1 or seconds is None or not 0 <= seconds < math.inf:
            fail(f"bad key item '{item}': expected SECONDS:KEY")
        keys.append((seconds, key))
    return sorted(keys)


def parse_key_script(text):
    """A key script for a run, as parse_keys reads it, that ends with the
    quit key and has it only there. Raises BenchError otherwise."""
    keys = parse_keys(text)
    quits = [when for when, key in keys if key == QUIT_KEY]
    if len(quits) != 1 or keys[-1][1] != QUIT_KEY:
        fail(f"the key script {text!r} must end with {QUIT_KEY}, and have it only there")
    return keys


def script_text(keys):
    """[(2.025, "b"), (8.0, "q")] -> "2.025:b,8:q", to the µs: what
    parse_keys reads back."""
    return ",".join(f"{when:.6f}".rstrip("0").rstrip(".") + f":{key}" for when, key in keys)


def _away_back_quit(facts):
    """The keys to the other mode, back to the start mode, and to quit."""
    return KEY_OF_MODE[1 - facts.start_mode], KEY_OF_MODE[facts.start_mode], QUIT_KEY


def _poll_at_or_after(facts, seconds):
    """The number of the manager's first poll at or after `seconds`."""
    return -(-round(seconds * 1e6) // facts.manager_period_us)


def before_poll_after(facts, seconds):
    """Half a poll past the manager's first poll at or after `seconds`: a
    time for a key that the next poll applies, racing neither."""
    poll_us = facts.manager_period_us
    return (_poll_at_or_after(facts, seconds) + 0.5) * poll_us / 1e6


def timeline_default(facts):
    """bench/timeline's keys [(seconds, key)]: each half a poll before one
    of the manager's polls, so that it never races one and that poll
    applies it; and, where the periods allow, a poll on no multiple of the
    tasks' periods, so that each effect shows on its own, not on top of a
    task's line."""
    poll_us = facts.manager_period_us
    activations_us = math.gcd(*facts.task_period_us)
    keys = []
    for near_s, key in zip(TIMELINE_NEAR_S, _away_back_quit(facts)):
        first = _poll_at_or_after(facts, near_s) + 1
        tries = range(first, first + activations_us // math.gcd(poll_us, activations_us))
        poll = next((n for n in tries if n * poll_us % activations_us), first)
        keys.append(((poll - 0.5) * poll_us / 1e6, key))
    return keys


def trace_gap_us(facts, woken):
    """The time between two mode changes, in µs, after the first woke the
    tasks `woken`: the least common multiple of the poll period and their
    periods, so that each of them falls due at the poll that applies the
    second change and waits there on the lock that poll holds. The tasks of
    the lowest priority are left out while that is longer than
    TRACE_MAX_GAP_S; the one of the highest priority always counts."""
    by_priority = sorted(woken, key=lambda t: -facts.task_priority[t])
    while True:
        gap = math.lcm(facts.manager_period_us, *(facts.task_period_us[t] for t in by_priority))
        if gap <= TRACE_MAX_GAP_S * 1e6 or len(by_priority) <= 1:
            return gap
        by_priority.pop()


def trace_default(facts):
    """bench/sched-trace's keys [(seconds, key)]: each mode key half a poll
    before the poll that applies it; the second trace_gap_us after the
    first, the tasks that the first change wakes starting their grids at the
    poll that applies it."""
    poll_us = facts.manager_period_us
    away, back, quit_key = _away_back_quit(facts)
    first_us = _poll_at_or_after(facts, TRACE_AWAY_NEAR_S) * poll_us
    second_us = first_us + trace_gap_us(facts, facts.tasks_woken_by(facts.start_mode,
                                                                    1 - facts.start_mode))
    away_s, back_s = (first_us - poll_us / 2) / 1e6, (second_us - poll_us / 2) / 1e6
    return [(away_s, away), (back_s, back), (back_s + TRACE_QUIT_AFTER_S, quit_key)]
