# SPDX-License-Identifier: MIT
"""The program's facts for the bench: read from the JSON that the build
writes beside the program (target program_facts_json, from the tests' one
statement of them in tests/support/program_facts.h), and what follows from
them. RTMODES_FACTS_JSON names another file. Call load() once, after the
build: until then the constants below are not set. Recorded data is judged
with the facts it was recorded with, stored beside it (using())."""

import contextlib
import json
import math
import os
import re

from .errors import fail

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_PATH = os.path.join(REPO, "build", "release", "program_facts.json")

# The console's commands: the mode each key asks for, and the key that quits.
MODE_OF_KEY = {"a": 0, "b": 1}
KEY_OF_MODE = {mode: key for key, mode in MODE_OF_KEY.items()}
QUIT_KEY = "q"


def facts_path():
    return os.environ.get("RTMODES_FACTS_JSON") or DEFAULT_PATH


def read(path):
    """The facts file at `path` -> dict. Raises BenchError if it is absent
    or not what facts_json writes."""
    try:
        with open(path) as f:
            data = json.load(f)
        _ = data["tasks"][0]["period_us"], data["manager"]["priority"], data["line_format"]
        return data
    except OSError:
        fail(f"no {path}: build first (cmake --workflow --preset build)")
    except (ValueError, KeyError, IndexError, TypeError):
        fail(f"{path} does not hold the program's facts")


def load(path=None):
    """Sets this module's constants from the facts file at `path` (default:
    facts_path()). Raises BenchError as read() does."""
    set_facts(read(path or facts_path()))


# Set by load(); None until then. _STATE names them all, for using().
_STATE = ("NUM_TASKS", "NUM_MODES", "START_MODE", "TASK_PERIOD_US", "TASK_PRIORITY",
          "MODE_TABLE", "MANAGER_PERIOD_US", "MANAGER_PRIORITY",
          "MANAGER_PRIORITY_AFTER_CHANGE", "MANAGER_THREAD", "TASK_THREAD_PREFIX",
          "LINE_FORMAT", "_LINE_PATTERN")
NUM_TASKS = NUM_MODES = START_MODE = None
TASK_PERIOD_US = TASK_PRIORITY = MODE_TABLE = None
MANAGER_PERIOD_US = MANAGER_PRIORITY = MANAGER_PRIORITY_AFTER_CHANGE = MANAGER_THREAD = None
TASK_THREAD_PREFIX = LINE_FORMAT = _LINE_PATTERN = None


def set_facts(data):
    """Sets this module's constants from the facts `data` (as read gives)."""
    global NUM_TASKS, NUM_MODES, START_MODE, TASK_PERIOD_US, TASK_PRIORITY, MODE_TABLE
    global MANAGER_PERIOD_US, MANAGER_PRIORITY, MANAGER_PRIORITY_AFTER_CHANGE, MANAGER_THREAD
    global TASK_THREAD_PREFIX, LINE_FORMAT, _LINE_PATTERN
    tasks = sorted(data["tasks"], key=lambda t: t["id"])
    NUM_TASKS, NUM_MODES, START_MODE = len(tasks), data["mode_count"], data["start_mode"]
    TASK_PERIOD_US = tuple(t["period_us"] for t in tasks)
    TASK_PRIORITY = tuple(t["priority"] for t in tasks)  # SCHED_FIFO
    # MODE_TABLE[task][mode]: 1 if the task runs in that mode, 0 if suspended.
    MODE_TABLE = tuple(tuple(t["modes"]) for t in tasks)
    manager = data["manager"]
    MANAGER_PERIOD_US, MANAGER_PRIORITY = manager["period_us"], manager["priority"]
    MANAGER_PRIORITY_AFTER_CHANGE, MANAGER_THREAD = (manager["priority_after_change"],
                                                     manager["thread"])
    TASK_THREAD_PREFIX, LINE_FORMAT = data["task_thread_prefix"], data["line_format"]
    _LINE_PATTERN = re.compile(re.escape(LINE_FORMAT).replace(r"\{task\}", r"(\d+)")
                               .replace(r"\{period_us\}", r"(\d+)"))


@contextlib.contextmanager
def using(data):
    """This module's constants set from the facts `data` (as read gives)
    for the block, and as they were again after it: the facts that a
    recording was made with, for judging it."""
    saved = {name: globals()[name] for name in _STATE}
    set_facts(data)
    try:
        yield
    finally:
        globals().update(saved)


def task_thread(task):
    """The name of task `task`'s thread, as /proc shows it."""
    return f"{TASK_THREAD_PREFIX}{task}"


def task_of_thread(name):
    """The task number of a thread named by task_thread, else None."""
    match = re.fullmatch(re.escape(TASK_THREAD_PREFIX) + r"(\d+)", name)
    return int(match.group(1)) if match and int(match.group(1)) < NUM_TASKS else None


def task_line(task):
    """The line that task `task` prints at each activation, without the newline."""
    return LINE_FORMAT.format(task=task, period_us=TASK_PERIOD_US[task])


def parse_task_line(text):
    """A line in LINE_FORMAT -> (task, period in µs); any other text -> None.
    The numbers are taken as printed, not checked against the tables."""
    match = _LINE_PATTERN.fullmatch(text)
    return (int(match.group(1)), int(match.group(2))) if match else None


def tasks_active_in(mode):
    """The tasks that run in `mode`, in ascending order."""
    return tuple(task for task in range(NUM_TASKS) if MODE_TABLE[task][mode])


def tasks_woken_by(old_mode, new_mode):
    """The tasks that a change from `old_mode` to `new_mode` wakes: inactive
    in the old mode, active in the new one. Empty when the modes are equal."""
    return tuple(t for t in tasks_active_in(new_mode) if not MODE_TABLE[t][old_mode])


def tasks_stopped_by(old_mode, new_mode):
    """The tasks that suspend at their next activation after that change."""
    return tuple(t for t in tasks_active_in(old_mode) if not MODE_TABLE[t][new_mode])


def wake_ups_per_s():
    """Activations of every task and polls of the manager per second, with
    every task running: an upper bound on the program's sleeps."""
    return sum(1e6 / p for p in TASK_PERIOD_US) + 1e6 / MANAGER_PERIOD_US


def mode_changes(keys):
    """[(key ns, key, old mode, new mode)] for the keys of `keys` ([(ns,
    key)] in order) that change the mode, following them from START_MODE,
    each taken as applied at a poll of its own."""
    changes, mode = [], START_MODE
    for key_ns, key in keys:
        new_mode = MODE_OF_KEY.get(key, mode)
        if new_mode != mode:
            changes.append((key_ns, key, mode, new_mode))
        mode = new_mode
    return changes


def grid_us():
    """The step, in µs, of the one grid from the program's start on which
    every activation and every poll falls: the greatest common divisor of
    the tasks' periods and the poll period (a resumed task restarts its grid
    at the poll that woke it)."""
    return math.gcd(MANAGER_PERIOD_US, *TASK_PERIOD_US)


def lowest_task_priority():
    """The lowest SCHED_FIFO priority that any task has."""
    return min(TASK_PRIORITY)
