# SPDX-License-Identifier: MIT
"""The lateness probe's file and the terminal's lines, read into records:
the probe's sleeps and semaphore waits, the task lines, the grid of
requested times and the delays of mode changes."""

import statistics

from .errors import fail


def parse_probe(path):
    """The probe's file -> (header dict, {tid: name}, [records])."""
    header, names, records = None, {}, []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words[0] == "probe":
                total, capacity, buffer_bytes, cpu_ns, hwm_kb = map(int, words[1:6])
                header = {"total": total, "capacity": capacity, "buffer_bytes": buffer_bytes,
                          "cpu_ns": cpu_ns, "hwm_kb": hwm_kb}
            elif words[0] == "thread":
                names[int(words[1])] = line.split(None, 2)[2].strip()
            else:
                tid, clock, wanted, woke, result, cpu = map(int, words[1:7])
                records.append({"kind": words[0], "tid": tid, "clock": clock, "wanted": wanted,
                                "woke": woke, "result": result, "cpu": cpu})
    if header is None:
        fail(f"{path} has no probe header")
    return header, names, records

def task_lines(facts, lines):
    """[(ns, text)] -> [(ns, task id, period us)] for the task lines only,
    in the form of the program's `facts`."""
    parsed = []
    for stamp, text in lines:
        line = facts.parse_task_line(text)
        if line is not None:
            parsed.append((stamp, *line))
    return parsed

def first_lines_after_keys(facts, keys, tasks):
    """For each mode key that changes the mode (Facts.mode_changes): [(key
    ns, key, task id, ns of its first line after the key or None)] for every
    task that the change wakes."""
    found = []
    for key_ns, key, old_mode, new_mode in facts.mode_changes(keys):
        for task in facts.tasks_woken_by(old_mode, new_mode):
            after = [stamp for stamp, tid, _ in tasks if tid == task and stamp >= key_ns]
            found.append((key_ns, key, task, after[0] if after else None))
    return found

def grid_deviations(events, period_ns):
    """Counts steps between successive requested times of one thread's
    probe records (in order) that are not exactly one period, leaving out
    the step after a resume from its semaphore (a resumed task starts a new
    grid). Result: (deviations, resumes)."""
    deviations, resumes, previous, resumed = 0, 0, None, False
    for event in events:
        if event["kind"] == "resume":
            resumed = True
        if event["kind"] != "sleep":
            continue
        if previous is not None:
            if resumed:
                resumes += 1
            elif event["wanted"] - previous != period_ns:
                deviations += 1
        previous, resumed = event["wanted"], False
    return deviations, resumes

def mode_change_delays(facts, keys, tasks, by_tid, names):
    """For each task that a key wakes (first_lines_after_keys): (key, task,
    key to first line ms, key to the manager's poll that applied it ms),
    None where there is none. That poll is the manager's last wake-up at or
    before the task's resume from its semaphore. `by_tid`: {tid: probe
    records in order}; `names`: {tid: thread name}."""
    tid_of = {name: tid for tid, name in names.items()}
    polls = sorted(r["woke"] for r in by_tid.get(tid_of.get(facts.manager_thread), [])
                   if r["kind"] == "sleep")
    delays = []
    for key_ns, key, task, line_ns in first_lines_after_keys(facts, keys, tasks):
        events = by_tid.get(tid_of.get(facts.task_thread(task)), [])
        resume = next((r["woke"] for r in events if r["kind"] == "resume" and r["woke"] >= key_ns),
                      None)
        poll = max((p for p in polls if resume is not None and key_ns <= p <= resume), default=None)
        delays.append((key, task, (line_ns - key_ns) / 1e6 if line_ns is not None else None,
                       (poll - key_ns) / 1e6 if poll is not None else None))
    return delays

def thread_periods_ns(facts, names, sleeps_by_tid):
    """Each probed thread's period in ns: a task's or the manager's from the
    program's `facts`, by the thread's name; for any other thread the most common
    step of its requested times. `names`: {tid: name}; `sleeps_by_tid`:
    {tid: its sleep records in order}."""
    periods = {}
    for tid, sleeps in sleeps_by_tid.items():
        name = names.get(tid, "?")
        task = facts.task_of_thread(name)
        steps = [b["wanted"] - a["wanted"] for a, b in zip(sleeps, sleeps[1:])]
        if task is not None:
            periods[tid] = facts.task_period_us[task] * 1000
        elif name == facts.manager_thread:
            periods[tid] = facts.manager_period_us * 1000
        elif steps:
            periods[tid] = statistics.mode(steps)
    return periods
