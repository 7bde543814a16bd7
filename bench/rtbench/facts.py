# SPDX-License-Identifier: MIT
"""The program's facts for the bench, as one value (Facts) that each
function given it reads: made from the JSON that the build writes beside
the program, which also holds what follows from the facts (the thread
names, the tasks each change wakes and silences, the lowest priority), so
that the bench takes those as written and computes only its own figures,
once. Recorded data is judged with a value made from the facts stored
beside it."""

import dataclasses
import json
import math
import os
import re

from .errors import fail

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The console's commands: the mode each key asks for, and the key that quits.
MODE_OF_KEY = {"a": 0, "b": 1}
KEY_OF_MODE = {mode: key for key, mode in MODE_OF_KEY.items()}
QUIT_KEY = "q"


@dataclasses.dataclass(frozen=True)
class Facts:
    """The program's facts. Per-task tuples are indexed by task id;
    priorities are SCHED_FIFO ones, periods in µs."""
    task_period_us: tuple
    task_priority: tuple
    task_threads: tuple  # each task's thread name, as /proc shows it
    period_texts: tuple  # each task's period as people read it: "100 ms"
    mode_table: tuple  # [task][mode]: 1 if the task runs in that mode, 0 if suspended
    mode_count: int
    start_mode: int
    manager_period_us: int
    manager_priority: int
    manager_priority_after_change: int
    manager_thread: str
    line_format: str  # the task line, with {task} and {period_us}
    lowest_task_priority: int
    changes: dict  # {(from mode, to mode): (tasks it wakes, tasks it silences)}
    # The bench's own figures, computed once here:
    grid_us: int  # the step of the grid on which every activation and poll falls
    wake_ups_per_s: float  # activations and polls per second with every task running
    line_pattern: re.Pattern = dataclasses.field(repr=False, compare=False)

    @property
    def num_tasks(self):
        return len(self.task_period_us)

    def task_thread(self, task):
        """The name of task `task`'s thread, as /proc shows it."""
        return self.task_threads[task]

    def task_of_thread(self, name):
        """The task number of a thread named by task_thread, else None."""
        return self.task_threads.index(name) if name in self.task_threads else None

    def task_line(self, task):
        """The line that task `task` prints at each activation, without the newline."""
        return self.line_format.format(task=task, period_us=self.task_period_us[task])

    def parse_task_line(self, text):
        """A line in line_format -> (task, period in µs); any other text ->
        None. The numbers are taken as printed, not checked against the tables."""
        match = self.line_pattern.fullmatch(text)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def tasks_woken_by(self, old_mode, new_mode):
        """The tasks that a change from `old_mode` to `new_mode` wakes.
        Empty when the modes are equal."""
        return self.changes[(old_mode, new_mode)][0] if old_mode != new_mode else ()

    def tasks_silenced_by(self, old_mode, new_mode):
        """The tasks that suspend at their next activation after that change."""
        return self.changes[(old_mode, new_mode)][1] if old_mode != new_mode else ()

    def mode_changes(self, keys):
        """[(key ns, key, old mode, new mode)] for the keys of `keys` ([(ns,
        key)] in order) that change the mode, following them from the start
        mode, each taken as applied at a poll of its own."""
        changes, mode = [], self.start_mode
        for key_ns, key in keys:
            new_mode = MODE_OF_KEY.get(key, mode)
            if new_mode != mode:
                changes.append((key_ns, key, mode, new_mode))
            mode = new_mode
        return changes


def facts_of(data, source="the facts"):
    """The Facts of `data` (the JSON's object, as json.load gives it).
    Raises BenchError naming `source` and the first key that is missing."""
    def need(obj, key, where):
        if not isinstance(obj, dict) or key not in obj:
            fail(f"{source} does not hold the program's facts: no key {where}{key}")
        return obj[key]

    tasks = need(data, "tasks", "")
    if not isinstance(tasks, list):
        fail(f"{source} does not hold the program's facts: tasks is no list")
    for index, task in enumerate(tasks):
        for key in ("id", "period_us", "priority", "modes", "thread", "period_text"):
            need(task, key, f"tasks[{index}].")
    tasks = sorted(tasks, key=lambda t: t["id"])
    manager = need(data, "manager", "")
    mode_count = need(data, "mode_count", "")
    changes = {}
    for index, change in enumerate(need(data, "changes", "")):
        where = f"changes[{index}]."
        modes = need(change, "from", where), need(change, "to", where)
        changes[modes] = (tuple(need(change, "wakes", where)),
                          tuple(need(change, "silences", where)))
    for old in range(mode_count):
        for new in range(mode_count):
            if old != new and (old, new) not in changes:
                fail(f"{source} does not hold the program's facts: no change from mode {old} "
                     f"to mode {new} in changes")
    periods = tuple(t["period_us"] for t in tasks)
    manager_period_us = need(manager, "period_us", "manager.")
    line_format = need(data, "line_format", "")
    return Facts(
        task_period_us=periods, task_priority=tuple(t["priority"] for t in tasks),
        task_threads=tuple(t["thread"] for t in tasks),
        period_texts=tuple(t["period_text"] for t in tasks),
        mode_table=tuple(tuple(t["modes"]) for t in tasks), mode_count=mode_count,
        start_mode=need(data, "start_mode", ""), manager_period_us=manager_period_us,
        manager_priority=need(manager, "priority", "manager."),
        manager_priority_after_change=need(manager, "priority_after_change", "manager."),
        manager_thread=need(manager, "thread", "manager."), line_format=line_format,
        lowest_task_priority=need(data, "lowest_task_priority", ""), changes=changes,
        # A resumed task restarts its grid at the poll that woke it, so the
        # poll period counts as a task's does.
        grid_us=math.gcd(manager_period_us, *periods),
        wake_ups_per_s=sum(1e6 / p for p in periods) + 1e6 / manager_period_us,
        line_pattern=re.compile(re.escape(line_format).replace(r"\{task\}", r"(\d+)")
                                .replace(r"\{period_us\}", r"(\d+)")))


def read_facts(path):
    """The Facts of the file at `path`. Raises BenchError if it is absent,
    not JSON, or lacks a key (named)."""
    try:
        with open(path) as f:
            data = json.load(f)
    except OSError:
        fail(f"no {path}: build first (cmake --workflow --preset build)")
    except ValueError:
        fail(f"{path} does not hold the program's facts: not JSON")
    try:
        return facts_of(data, path)
    except (TypeError, ValueError, ZeroDivisionError) as error:
        fail(f"{path} does not hold the program's facts: {error}")
