# SPDX-License-Identifier: MIT
"""Everything the bench reads from /proc: a running program's threads, their
CPUs, policies and CPU time, where an executable is mapped, the mounts and
the CPU model; and this process's own real-time priority."""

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


def _read(path):
    with open(path) as f:
        return f.read()


def stat_fields(pid, tid):
    """The fields of a thread's stat line after "(name)", which may itself
    hold blanks and parentheses. Raises OSError once the thread is gone."""
    return _read(f"/proc/{pid}/task/{tid}/stat").rsplit(")", 1)[1].split()


def thread_ids(pid):
    """The tids of process `pid` now; empty once it is gone."""
    try:
        return [int(tid) for tid in os.listdir(f"/proc/{pid}/task")]
    except OSError:
        return []


def thread_names(pid):
    """{tid: name} of the threads of process `pid` as /proc shows them now,
    without those that end meanwhile; empty once the process is gone."""
    names = {}
    for tid in thread_ids(pid):
        try:
            names[tid] = _read(f"/proc/{pid}/task/{tid}/comm").strip()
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


def threads_cpu(pid, fifo_only=False):
    """CPU time so far, in ns, of the threads of `pid` (only those under
    SCHED_FIFO if `fifo_only`), from the scheduler's counters (schedstat),
    and the set of CPUs they last ran on; (None, set()) once it has ended."""
    if not os.path.isdir(f"/proc/{pid}/task"):
        return None, set()
    total, cpus = 0, set()
    for tid in thread_ids(pid):
        try:
            fields = stat_fields(pid, tid)
            if fifo_only and int(fields[STAT_POLICY]) != os.SCHED_FIFO:
                continue
            total += int(_read(f"/proc/{pid}/task/{tid}/schedstat").split()[0])
            cpus.add(int(fields[STAT_PROCESSOR]))
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total, cpus


def fifo_thread(pid):
    """The tid of a SCHED_FIFO thread of `pid` (cyclictest's measuring
    thread), or None."""
    for tid in thread_ids(pid):
        try:
            if int(stat_fields(pid, tid)[STAT_POLICY]) == os.SCHED_FIFO:
                return tid
        except (OSError, ValueError, IndexError):
            pass
    return None


def last_ran_ns(pid, tid):
    """When the thread last ran, from the scheduler's own clock of its CPU
    (se.exec_start in /proc/<pid>/task/<tid>/sched, ns); None if unknown.
    For a thread asleep on its grid that is the end of its last activation,
    so two such threads on one CPU compare to within their run times."""
    try:
        for line in _read(f"/proc/{pid}/task/{tid}/sched").splitlines():
            name, _, value = line.partition(":")
            if name.strip() == "se.exec_start":
                return int(float(value) * 1e6)
    except (OSError, ValueError):
        pass
    return None


def mapped_at(maps_text, path):
    """The address at which the file `path` is mapped from its offset 0,
    in the text of a /proc/<pid>/maps, or None. The path is the rest of the
    line after five fields, and may hold blanks."""
    for line in maps_text.splitlines():
        words = line.split(None, 5)
        if len(words) == 6 and words[5] == path and int(words[2], 16) == 0:
            return int(words[0].split("-")[0], 16)
    return None


def mapping_base(pid, program):
    """Where process `pid` maps the executable `program` (its first
    mapping), or None if that cannot be read."""
    try:
        return mapped_at(_read(f"/proc/{pid}/maps"), os.path.realpath(program))
    except OSError:
        return None


def mounted(path, fstype):
    """Whether a file system of type `fstype` is mounted at `path`."""
    with open("/proc/mounts") as f:
        return any(line.split()[1:3] == [path, fstype] for line in f)


def cpu_model():
    """The CPU's model name as /proc/cpuinfo gives it, or None."""
    try:
        for line in _read("/proc/cpuinfo").splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def memory_available_kb():
    """MemAvailable of /proc/meminfo in kB, or None."""
    try:
        for line in _read("/proc/meminfo").splitlines():
            name, _, value = line.partition(":")
            if name == "MemAvailable":
                return int(value.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return None
