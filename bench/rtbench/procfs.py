# SPDX-License-Identifier: MIT
"""What /proc shows of a running program's threads, and this process's
own real-time priority."""

import os
import time

# The reader outranks every task and the manager, so a line is timestamped
# when it is written, not when the tasks let the reader run.
READER_PRIORITY = 30

# Fields of /proc/<pid>/task/<tid>/stat, counted from the one after the
# thread's name (see stat_fields): the CPU it last ran on, and its policy.
STAT_PROCESSOR = 36
STAT_POLICY = 38


def raise_reader_priority():
    """Puts this process at FIFO READER_PRIORITY, with children reset to the
    default policy, so neither rtmodes' main thread nor the load inherits it.
    Result: whether the right was there."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK,
                              os.sched_param(READER_PRIORITY))
        return True
    except OSError:
        return False

def stat_fields(pid, tid):
    """The fields of a thread's stat line after "(name)", which may itself
    hold blanks and parentheses. Raises OSError once the thread is gone."""
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()

def thread_names(pid):
    """{tid: name} of the threads of process `pid` as /proc shows them now,
    without those that end meanwhile; empty once the process is gone."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return {}
    names = {}
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[int(tid)] = f.read().strip()
        except OSError:
            pass
    return names

def thread_id(pid, name, timeout_s=1.0):
    """The tid of the thread of `pid` named `name`, waiting up to
    `timeout_s` for the thread to exist and name itself; None if it never
    does."""
    deadline = time.monotonic() + timeout_s
    while True:
        for tid, named in thread_names(pid).items():
            if named == name:
                return tid
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.01)

def thread_cpu(pid, name, timeout_s=1.0):
    """The CPU that the thread of `pid` named `name` last ran on, waiting up
    to `timeout_s` for the thread to exist and name itself; None if it never
    does."""
    tid = thread_id(pid, name, timeout_s)
    try:
        return None if tid is None else int(stat_fields(pid, tid)[STAT_PROCESSOR])
    except (OSError, ValueError, IndexError):
        return None  # the process gone
