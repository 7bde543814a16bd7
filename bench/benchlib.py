# SPDX-License-Identifier: MIT
"""What the bench tools share: the program's facts, packages, the build, a
run of rtmodes under a pseudo-terminal with scripted keys, and the pure
functions that turn a run's records into figures.

Library code raises BenchError; each tool's main() turns it into a message
on stderr and exit status 1 (see report)."""

import importlib.util
import math
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import termios
import time

# The program's facts, mirrored once for the bench from src/main.cpp's
# configuration block (tables `tasks` and `modes`, `manager_info`) and the
# task line. bench/tests/facts_test.py checks them against the real binary.
NUM_TASKS = 6
NUM_MODES = 2
# Row i is task i.
TASK_PERIOD_US = (100000, 200000, 300000, 400000, 500000, 600000)
TASK_PRIORITY = (20, 19, 18, 17, 16, 15)  # SCHED_FIFO
# MODE_TABLE[task][mode]: 1 if the task runs in that mode, 0 if suspended.
MODE_TABLE = (
    (1, 1),
    (1, 0),
    (0, 1),
    (1, 0),
    (0, 1),
    (1, 1),
)
START_MODE = 0
MANAGER_PERIOD_US = 50000
MANAGER_PRIORITY = 21  # SCHED_FIFO, until its first mode change
MANAGER_PRIORITY_AFTER_CHANGE = 1
MANAGER_THREAD = "manager"
TASK_THREAD_PREFIX = "task"  # task i's thread is named "task<i>"
LINE_FORMAT = "Task {task}: sto eseguendo {period_us}"
# The console's commands: the mode each key asks for, and the key that quits.
MODE_OF_KEY = {"a": 0, "b": 1}
KEY_OF_MODE = {mode: key for key, mode in MODE_OF_KEY.items()}
QUIT_KEY = "q"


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


_LINE_PATTERN = re.compile(
    re.escape(LINE_FORMAT).replace(r"\{task\}", r"(\d+)").replace(r"\{period_us\}", r"(\d+)"))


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
    """Activations of all six tasks and polls of the manager per second,
    with every task running: an upper bound on the program's sleeps."""
    return sum(1e6 / p for p in TASK_PERIOD_US) + 1e6 / MANAGER_PERIOD_US


REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(REPO, "build", "release")
PROGRAM = os.path.join(BUILD_DIR, "rtmodes")
PROBE = os.path.join(BUILD_DIR, "librtmodes_probe.so")

# The reader outranks every task (TASK_PRIORITY) and the manager
# (MANAGER_PRIORITY), so a line is timestamped when it is written, not when
# the tasks let the reader run.
READER_PRIORITY = 30

# Fields of /proc/<pid>/task/<tid>/stat, counted from the one after the
# thread's name (see stat_fields): the CPU it last ran on, and its policy.
STAT_PROCESSOR = 36
STAT_POLICY = 38

# How long "q" may take to end the program before the run counts as failed.
QUIT_GRACE_S = 5.0


class BenchError(Exception):
    """A run or a measurement that cannot go on; its text says why."""


def fail(message):
    raise BenchError(message)


def report(error):
    """Prints `error` as "<tool>: <message>" on stderr. Result: the exit
    status for main() to return (1)."""
    print(f"{os.path.basename(sys.argv[0])}: {error}", file=sys.stderr)
    return 1


def installed(package):
    """Whether dpkg has the Debian package `package` installed."""
    if shutil.which("dpkg-query") is None:
        return False
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                          capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.endswith(" installed")


def ensure_packages(missing):
    """Installs, with apt-get and without recommends, those Debian packages
    of `missing` (a list of names) that dpkg does not have yet, after a line
    saying which. Raises BenchError with a hint when that is not possible."""
    missing = [package for package in missing if not installed(package)]
    if not missing:
        return
    names = " ".join(missing)
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        fail(f"missing packages; install them with: "
             f"sudo apt-get install --no-install-recommends {names}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    log = os.path.join(REPO, "build", "bench-apt.log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    print(f"{os.path.basename(sys.argv[0])}: installing {names} with apt-get "
          f"--no-install-recommends (log: {log})", flush=True)
    # Another user's apt may hold the lock for a while on a shared machine.
    wait = ["-o", "DPkg::Lock::Timeout=300"]
    with open(log, "w") as out:
        steps = [["apt-get", *wait, "update", "-q"],
                 ["apt-get", *wait, "install", "-y", "-q", "--no-install-recommends", *missing]]
        for step in steps:
            if subprocess.run(step, stdout=out, stderr=subprocess.STDOUT, env=env).returncode:
                fail(f"'{' '.join(step)}' failed; see {log}")


def ensure_commands(package_of_command):
    """Installs, as ensure_packages does, the package of each command of
    {command: Debian package} that is not on the PATH."""
    ensure_packages([package for command, package in package_of_command.items()
                     if shutil.which(command) is None])


# Debian's python3-matplotlib serves Debian's own interpreter.
DEBIAN_PYTHON = "/usr/bin/python3"


def has_matplotlib():
    return importlib.util.find_spec("matplotlib") is not None


def use_debian_python_for_matplotlib():
    """Starts the running tool again, with its arguments, under
    DEBIAN_PYTHON when this interpreter has no matplotlib and is another
    one. Call it before changing anything that the tool must undo: the
    process is replaced. Returns only when the tool stays here."""
    if has_matplotlib() or not os.path.exists(DEBIAN_PYTHON):
        return
    if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(sys.argv[0]), *sys.argv[1:]])


def pyplot():
    """matplotlib.pyplot, drawing to files only (the Agg back end).
    Raises ImportError without matplotlib."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def build_release(with_probe):
    """Builds the program (and the probe) with the README's build command."""
    log = os.path.join(REPO, "build", "bench-build.log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    with open(log, "w") as out:
        done = subprocess.run(["cmake", "--workflow", "--preset", "build"], cwd=REPO,
                              stdout=out, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        fail(f"the build failed; see {log}")
    for path in [PROGRAM] + ([PROBE] if with_probe else []):
        if not os.path.exists(path):
            fail(f"the build made no {path}")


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


def probe_env(out_path, records, probe=PROBE, program=PROGRAM):
    """The environment that loads the probe library `probe` into `program`,
    with room for `records` records, written to `out_path`."""
    preload = " ".join(filter(None, [sanitizer_runtime(program), probe]))
    return dict(os.environ, LD_PRELOAD=preload, RTMODES_PROBE_OUT=out_path,
                RTMODES_PROBE_RECORDS=str(int(records)))


def emulated(argv, env):
    """The command and environment that start the target's program: `argv`
    and `env` (a dict, or None for this process's own) as they are, unless
    RTMODES_TEST_EMULATOR names an emulator (qemu-user's command, words
    separated by blanks), which a cross build's tests run under. The
    emulator then goes first, and LD_PRELOAD reaches the target alone
    (qemu-user's -E): the host's loader would try to load the target's
    library into the emulator. Result: (argv, env)."""
    emulator = os.environ.get("RTMODES_TEST_EMULATOR", "").split()
    if not emulator:
        return argv, env
    env = dict(os.environ if env is None else env)
    preload = env.pop("LD_PRELOAD", None)
    if preload:
        emulator += ["-E", f"LD_PRELOAD={preload}"]
    return emulator + list(argv), env


def sanitizer_runtime(program):
    """The AddressSanitizer runtime that `program` links, or None. That
    runtime insists on coming first among the libraries, preloaded ones too."""
    if shutil.which("ldd") is None:
        return None
    listing = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        if "libasan" in line and "=>" in line:
            return line.split("=>")[1].split()[0]
    return None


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


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_REALTIME)


def _open_quiet_pty():
    """A pty pair whose slave does not echo, so the output holds only the
    program's lines; it stays in line mode, as a user's terminal would."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~(termios.ECHO | termios.ECHONL)
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def run_under_pty(keys, env=None, before_key=None, on_start=None, program=PROGRAM, actions=()):
    """Runs `program` with a pty as its terminal and its stderr to a pipe;
    writes each key of `keys` ([(seconds, key)] from the start, the last one
    "q") followed by Enter, and timestamps each output line when it arrives;
    calls `on_start(pid)` once the program is started, `before_key(key, pid)`
    just before each key, and each `fn(pid)` of `actions` ([(seconds, fn)])
    at its time. The program is killed, by its PID, if the run fails.
    Result: dict with start_ns, lines [(ns, text)], keys [(ns, key)] and
    status (the exit status; negative: killed by that signal). Raises
    BenchError if the program wrote anything on its stderr, which it never
    does when all is well."""
    master, slave = _open_quiet_pty()
    start_ns = now_ns()
    argv, env = emulated([program], env)
    child = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                             env=env, start_new_session=True)
    os.close(slave)
    errors = []
    try:
        if on_start is not None:
            on_start(child.pid)
        schedule = sorted([(when, "key", key) for when, key in keys]
                          + [(when, "action", fn) for when, fn in actions],
                          key=lambda item: item[0])
        lines, written = _drive(master, child, start_ns, schedule, before_key, errors)
        status = child.wait()
        errors.append(child.stderr.read())
    except BaseException:
        child.kill()
        child.wait()
        raise
    finally:
        os.close(master)
        child.stderr.close()
    text = b"".join(errors).decode(errors="replace")
    if text:
        fail(f"{os.path.basename(program)} wrote on its stderr:\n{text.rstrip()}")
    return {"start_ns": start_ns, "lines": lines, "keys": written, "status": status}


def _drive(master, child, start_ns, schedule, before_key, errors):
    """Writes the keys and runs the actions of `schedule` ([(seconds, "key"
    or "action", key or fn)], sorted) on time, collects the lines until the
    terminal closes, and what comes on the child's stderr into `errors`.
    Result: (lines, keys as written)."""
    lines, written, pending = [], [], b""
    schedule = list(schedule)
    quit_deadline = None
    err_fd = child.stderr.fileno()
    while True:
        while schedule and now_ns() >= start_ns + int(schedule[0][0] * 1e9):
            _, kind, what = schedule.pop(0)
            if kind == "action":
                what(child.pid)
                continue
            if before_key is not None:
                before_key(what, child.pid)
            written.append((now_ns(), what))
            os.write(master, (what + "\n").encode())
            if what == QUIT_KEY:
                quit_deadline = time.monotonic() + QUIT_GRACE_S
        if quit_deadline is not None and time.monotonic() > quit_deadline:
            fail(f"the program did not end within {QUIT_GRACE_S:g} s of '{QUIT_KEY}'")
        wait_s = 0.5
        if schedule:
            wait_s = max(0.0, min(wait_s, start_ns / 1e9 + schedule[0][0] - now_ns() / 1e9))
        ready, _, _ = select.select([master, err_fd] if err_fd is not None else [master],
                                    [], [], wait_s)
        if err_fd in ready:
            chunk = os.read(err_fd, 65536)
            errors.append(chunk)
            if not chunk:
                err_fd = None  # closed; the rest of it is read at the end
        if master not in ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the program has closed the terminal
            chunk = b""
        arrived = now_ns()
        if not chunk:
            return lines, written
        pending += chunk
        *complete, pending = pending.split(b"\n")
        lines.extend((arrived, line.decode(errors="replace").strip("\r")) for line in complete)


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


def task_lines(lines):
    """[(ns, text)] -> [(ns, task id, period us)] for the task lines only."""
    parsed = []
    for stamp, text in lines:
        line = parse_task_line(text)
        if line is not None:
            parsed.append((stamp, *line))
    return parsed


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


def first_lines_after_keys(keys, tasks):
    """For each mode key that changes the mode (mode_changes): [(key ns,
    key, task id, ns of its first line after the key or None)] for every
    task that the change wakes."""
    found = []
    for key_ns, key, old_mode, new_mode in mode_changes(keys):
        for task in tasks_woken_by(old_mode, new_mode):
            after = [stamp for stamp, tid, _ in tasks if tid == task and stamp >= key_ns]
            found.append((key_ns, key, task, after[0] if after else None))
    return found


# Pure functions behind the figures; bench/tests/benchlib_test.py tests them.

def percentile(values, fraction):
    """Nearest-rank percentile of a non-empty list: the smallest value with
    at least `fraction` (0 < fraction <= 1) of the values at or below it."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * fraction // 1))
    return ordered[int(rank) - 1]


def summary_us(samples_ns):
    """Latencies in ns -> {"n", "p50", "p99", "max"}, the three in µs (NaN
    when there are no samples)."""
    if not samples_ns:
        return {"n": 0, "p50": float("nan"), "p99": float("nan"), "max": float("nan")}
    return {"n": len(samples_ns), "p50": percentile(samples_ns, 0.50) / 1e3,
            "p99": percentile(samples_ns, 0.99) / 1e3, "max": max(samples_ns) / 1e3}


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


def mode_change_delays(keys, tasks, by_tid, names):
    """For each task that a key wakes (first_lines_after_keys): (key, task,
    key to first line ms, key to the manager's poll that applied it ms),
    None where there is none. That poll is the manager's last wake-up at or
    before the task's resume from its semaphore. `by_tid`: {tid: probe
    records in order}; `names`: {tid: thread name}."""
    tid_of = {name: tid for tid, name in names.items()}
    polls = sorted(r["woke"] for r in by_tid.get(tid_of.get(MANAGER_THREAD), [])
                   if r["kind"] == "sleep")
    delays = []
    for key_ns, key, task, line_ns in first_lines_after_keys(keys, tasks):
        events = by_tid.get(tid_of.get(task_thread(task)), [])
        resume = next((r["woke"] for r in events if r["kind"] == "resume" and r["woke"] >= key_ns),
                      None)
        poll = max((p for p in polls if resume is not None and key_ns <= p <= resume), default=None)
        delays.append((key, task, (line_ns - key_ns) / 1e6 if line_ns is not None else None,
                       (poll - key_ns) / 1e6 if poll is not None else None))
    return delays


def thread_periods_ns(names, sleeps_by_tid):
    """Each probed thread's period in ns: a task's or the manager's from the
    tables above, by the thread's name; for any other thread the most common
    step of its requested times. `names`: {tid: name}; `sleeps_by_tid`:
    {tid: its sleep records in order}."""
    periods = {}
    for tid, sleeps in sleeps_by_tid.items():
        name = names.get(tid, "?")
        task = task_of_thread(name)
        steps = [b["wanted"] - a["wanted"] for a, b in zip(sleeps, sleeps[1:])]
        if task is not None:
            periods[tid] = TASK_PERIOD_US[task] * 1000
        elif name == MANAGER_THREAD:
            periods[tid] = MANAGER_PERIOD_US * 1000
        elif steps:
            periods[tid] = statistics.mode(steps)
    return periods


def parse_cyclictest(text):
    """cyclictest -v output: per-sample lines "thread: count: latency" ->
    the latencies, in cyclictest's unit (ns with -N)."""
    samples = []
    for line in text.splitlines():
        parts = [p.strip() for p in line.split(":")]
        if len(parts) == 3 and all(p.isdigit() for p in parts):
            samples.append(int(parts[2]))
    return samples


def standing(value, references):
    """Where `value` falls among the figures of several references (a
    non-empty list). Result: dict with low, high and median of the
    references, position ((value - low) / (high - low): 0 at the lowest, 1
    at the highest, below 0 or above 1 outside them; NaN when all are
    equal) and ratio (value / median; NaN when the median is not positive)."""
    low, high = min(references), max(references)
    middle = statistics.median(references)
    return {"low": low, "high": high, "median": middle,
            "position": (value - low) / (high - low) if high > low else float("nan"),
            "ratio": value / middle if middle > 0 else float("nan")}

