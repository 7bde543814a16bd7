# SPDX-License-Identifier: MIT
"""What bench/sched-trace needs beyond benchlib: recording the scheduler
events of one rtmodes run through tracefs, reading them back from
`trace-cmd report -N` text, and checking the scheduling rules against them.

Recording, parsing and checking are kept apart so that the checks can be run
on a committed trace (bench/tests/sched_trace_test.py)."""

import contextlib
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

TRACEFS = "/sys/kernel/tracing"
# The kernel prints 99 - rt_priority for a real-time thread; a thread under
# the default policy shows 100 + 20 + nice, so 120 at nice 0.
KERNEL_RT_BASE = 99
DEFAULT_POLICY_PRIO = 120

# The events of one run. The syscall events give the boundaries the
# scheduler events lack: where a thread sleeps, waits on a futex, or ends a
# line; sched_pi_setprio shows the boost of a priority-inheritance lock.
EVENTS = (
    "sched/sched_switch",
    "sched/sched_waking",
    "sched/sched_wakeup",
    "sched/sched_wakeup_new",
    "sched/sched_pi_setprio",
    "signal/signal_generate",
    "syscalls/sys_enter_futex",
    "syscalls/sys_exit_futex",
    "syscalls/sys_enter_clock_nanosleep",
    "syscalls/sys_exit_clock_nanosleep",
    "syscalls/sys_enter_restart_syscall",
    "syscalls/sys_exit_restart_syscall",
    "syscalls/sys_enter_write",
    "syscalls/sys_exit_write",
)
# The tasks' lines are the only writes to stdout; the tty's own writes and
# those of this script to the pty's master are left out.
FILTERS = {"syscalls/sys_enter_write": "fd == 1"}
MARK = "sched-trace:"

# futex(2) commands, without FUTEX_PRIVATE_FLAG and FUTEX_CLOCK_REALTIME.
FUTEX_CMD_MASK = ~(128 | 256)
FUTEX_WAIT, FUTEX_WAKE, FUTEX_WAIT_BITSET = 0, 1, 9
FUTEX_LOCK_PI, FUTEX_UNLOCK_PI, FUTEX_TRYLOCK_PI, FUTEX_LOCK_PI2 = 6, 7, 8, 13
# A mutex waits with FUTEX_WAIT (plain) or a PI command; the semaphores in
# the same object wait with FUTEX_WAIT_BITSET, so the lock is told apart by
# the command alone.
LOCK_WAIT_CMDS = (FUTEX_WAIT, FUTEX_LOCK_PI, FUTEX_LOCK_PI2, FUTEX_TRYLOCK_PI)
LOCK_WAKE_CMDS = (FUTEX_WAKE, FUTEX_UNLOCK_PI)
SLEEP_CALLS = ("clock_nanosleep", "restart_syscall")
SIGCONT = 18

# The load: a hog of this script's own, bounded in time and ended by PID.
HOG_NAME = "sched-trace-hog"
HOG_CODE = r"""
import os, sys, time
kind, cpu, prio, seconds, spin_s, rest_s = sys.argv[1:7]
with open("/proc/self/comm", "w") as f:
    f.write(sys.argv[7])
if cpu != "-":
    os.sched_setaffinity(0, {int(cpu)})
if kind == "fifo":
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(int(prio)))
end = time.monotonic() + float(seconds)
while time.monotonic() < end:
    stop = min(time.monotonic() + float(spin_s), end)
    while time.monotonic() < stop:
        pass
    if float(rest_s) > 0:
        time.sleep(float(rest_s))
"""


class TraceUnavailable(Exception):
    """This machine or user cannot trace: no root, or no tracefs."""


# ---------------------------------------------------------------- recording

def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _read(path):
    with open(path) as f:
        return f.read()


def tracefs_mounted():
    with open("/proc/mounts") as f:
        return any(line.split()[1:3] == [TRACEFS, "tracefs"] for line in f)


@contextlib.contextmanager
def tracefs():
    """Makes tracefs available at TRACEFS for the block, mounting it if it is
    not, and unmounting it afterwards only if it was mounted here. Raises
    TraceUnavailable at once without root or without tracefs."""
    if os.geteuid() != 0:
        raise TraceUnavailable("needs root (tracefs and SCHED_FIFO)")
    mounted_here = False
    if not tracefs_mounted():
        done = subprocess.run(["mount", "-t", "tracefs", "nodev", TRACEFS],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise TraceUnavailable(f"cannot mount tracefs at {TRACEFS}: "
                                   f"{done.stderr.strip() or 'mount failed'}")
        mounted_here = True
    try:
        yield TRACEFS
    finally:
        if mounted_here:
            subprocess.run(["umount", TRACEFS], check=False)


@contextlib.contextmanager
def signals_unwind():
    """SIGTERM and SIGHUP raise KeyboardInterrupt for the block, as SIGINT
    does, so that the finally clauses restore the tracing settings."""
    def interrupt(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    saved = {s: signal.signal(s, interrupt) for s in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for s, handler in saved.items():
            signal.signal(s, handler)


@contextlib.contextmanager
def instance(root, name, buffer_kb, pid):
    """A tracing instance of its own, so that no setting of the top-level
    buffer changes: large per-CPU buffers, EVENTS with FILTERS, and only the
    events of `pid` and of the processes and threads it starts from here on
    (set_event_pid with event-fork). The instance is removed at the end, if
    trace-cmd has not removed it already."""
    path = os.path.join(root, "instances", name)
    os.mkdir(path)  # fails if one of that name exists: it is not ours
    try:
        _write(os.path.join(path, "tracing_on"), "0")
        _write(os.path.join(path, "buffer_size_kb"), str(buffer_kb))
        _write(os.path.join(path, "options", "event-fork"), "1")
        _write(os.path.join(path, "set_event_pid"), str(pid))
        for event in EVENTS:
            if event in FILTERS:
                _write(os.path.join(path, "events", event, "filter"), FILTERS[event])
            _write(os.path.join(path, "events", event, "enable"), "1")
        yield path
    finally:
        if os.path.isdir(path):
            with contextlib.suppress(OSError):
                _write(os.path.join(path, "tracing_on"), "0")
            for event in EVENTS:
                with contextlib.suppress(OSError):
                    _write(os.path.join(path, "events", event, "enable"), "0")
            os.rmdir(path)


# The top-level settings that a trace session could touch, compared before
# and after a run. saved_cmdlines_size is there because trace-cmd may grow it.
SETTINGS = ("tracing_on", "current_tracer", "buffer_size_kb", "buffer_percent", "trace_clock",
            "trace_options", "set_event", "set_event_pid", "set_event_notrace_pid",
            "set_ftrace_pid", "set_ftrace_filter", "tracing_cpumask", "tracing_thresh",
            "saved_cmdlines_size", "dynamic_events")


def settings(root):
    """{name: content} of the top-level SETTINGS, and the list of instances."""
    found = {}
    for name in SETTINGS:
        with contextlib.suppress(OSError):
            found[name] = _read(os.path.join(root, name))
    found["instances"] = " ".join(sorted(os.listdir(os.path.join(root, "instances"))))
    return found


# The top-level buffer stays at its smallest from boot until something first
# traces into it, and reads "7 (expanded: 1410)" until then; allocated, it
# reads "1410", and nothing takes it back to the first state.
_UNEXPANDED = re.compile(r"^\s*\d+ \(expanded: (\d+)\)\s*$")


def settings_changed(before, after):
    """(changed, expanded) between two `settings` results: the names whose
    content differs, each as (name, before, after), and the kB of the
    top-level buffer if it was allocated in between at the size it already
    stood at (None if not), which changes no setting and cannot be undone."""
    changed, expanded = [], None
    for name in sorted(set(before) | set(after)):
        old, new = before.get(name), after.get(name)
        if old == new:
            continue
        unexpanded = _UNEXPANDED.match(old or "") if name == "buffer_size_kb" else None
        if unexpanded and (new or "").strip() == unexpanded[1]:
            expanded = int(unexpanded[1])
            continue
        changed.append((name, old, new))
    return changed, expanded


def settings_figures(changed, expanded, compared):
    """The figures of the settings row: each change with its two contents,
    or how many settings were compared; and a first allocation of the
    top-level buffer."""
    def shown(text):
        return "absent" if text is None else repr(" ".join(text.split())[:40])
    figures = ", ".join(f"{name} {shown(old)} -> {shown(new)}" for name, old, new in changed)
    figures = figures or f"{compared} top-level settings compared"
    if expanded is not None:
        figures += (f"; the top-level buffer was allocated at its set size, {expanded} kB, as "
                    f"the kernel does once after boot (it cannot be undone)")
    return figures


def tracing(path, on):
    """Starts (`on`) or stops recording into the instance at `path`."""
    _write(os.path.join(path, "tracing_on"), "1" if on else "0")


def mark(path, text):
    """Writes a marker into the instance's trace: `MARK text`."""
    with contextlib.suppress(OSError):
        _write(os.path.join(path, "trace_marker"), f"{MARK} {text}\n")


def buffer_stats(path):
    """{cpu: {"entries", "overrun", "dropped"}} of the instance's buffers."""
    stats = {}
    for cpu_dir in sorted(os.listdir(os.path.join(path, "per_cpu"))):
        fields = {}
        for line in _read(os.path.join(path, "per_cpu", cpu_dir, "stats")).splitlines():
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
        stats[int(cpu_dir[3:])] = {"entries": int(fields.get("entries", 0)),
                                   "overrun": int(fields.get("overrun", 0)),
                                   "dropped": int(fields.get("dropped events", 0))}
    return stats


def modes_range(program, pid):
    """(start, end) addresses of the program's `modes` object in process
    `pid`, from its symbol table and the place the executable is mapped at;
    None if either cannot be read."""
    done = subprocess.run(["nm", "-S", program], capture_output=True, text=True)
    symbol = None
    for line in done.stdout.splitlines():
        words = line.split()
        if len(words) == 4 and words[3] == "modes":
            symbol = (int(words[0], 16), int(words[1], 16))
    if symbol is None:
        return None
    real = os.path.realpath(program)
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                words = line.split()
                if len(words) >= 6 and words[5] == real and int(words[2], 16) == 0:
                    base = int(words[0].split("-")[0], 16)
                    return base + symbol[0], base + symbol[0] + symbol[1]
    except OSError:
        pass
    return None


def program_threads(pid, timeout_s=2.0):
    """{tid: name} of the process once its main thread, its six tasks and its
    manager exist and have named themselves, waiting up to `timeout_s`."""
    wanted = {benchlib.task_thread(t) for t in range(benchlib.NUM_TASKS)}
    wanted.add(benchlib.MANAGER_THREAD)
    deadline = time.monotonic() + timeout_s
    names = {}
    while time.monotonic() < deadline:
        names = benchlib.thread_names(pid)
        if wanted <= set(names.values()):
            break
        time.sleep(0.005)
    return names


def start_hog(kind, cpu, priority, seconds, spin_s, rest_s):
    """Starts the load: `kind` "other" (default policy) or "fifo" (SCHED_FIFO
    at `priority`), on CPU `cpu` (None: anywhere), spinning `spin_s` and
    resting `rest_s` in turn; it ends by itself after `seconds`."""
    return subprocess.Popen(
        [sys.executable, "-c", HOG_CODE, kind, "-" if cpu is None else str(cpu), str(priority),
         str(seconds), str(spin_s), str(rest_s), HOG_NAME])


def stop_hog(hog):
    if hog is not None and hog.poll() is None:
        hog.kill()  # by its PID: Popen.kill signals hog.pid alone
    if hog is not None:
        hog.wait()


def start_hold(path, pid, start_ns, at_s, hold_s):
    """A thread that stops process `pid` with SIGSTOP at `at_s` seconds after
    `start_ns` (CLOCK_REALTIME) and continues it `hold_s` later, with a marker
    at each. The continue is sent whatever happens in between."""
    def hold():
        time.sleep(max(0.0, start_ns / 1e9 + at_s - benchlib.now_ns() / 1e9))
        try:
            mark(path, "hold start")
            os.kill(pid, signal.SIGSTOP)
            time.sleep(hold_s)
        except ProcessLookupError:
            return
        finally:
            mark(path, "hold end")
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)
    thread = threading.Thread(target=hold, daemon=True)
    thread.start()
    return thread


def extract(instance_name, dat_path, log_path):
    """Writes the instance's buffers to `dat_path` with trace-cmd. Its exit
    status 1 after complete data is known; completeness is checked from the
    event count instead. Result: whether a file was written."""
    with open(log_path, "w") as log:
        subprocess.run(["trace-cmd", "extract", "-B", instance_name, "-o", dat_path],
                       stdout=log, stderr=subprocess.STDOUT, check=False)
    return os.path.exists(dat_path) and os.path.getsize(dat_path) > 0


def report_text(dat_path, instance_name):
    """`trace-cmd report -N -t` of the file: the kernel's own formats, with
    nanosecond timestamps, without the buffer's name in front of each line
    and with the header line that Perfetto's text importer looks for."""
    done = subprocess.run(["trace-cmd", "report", "-N", "-t", dat_path],
                          capture_output=True, text=True)
    prefix = f"{instance_name}:"
    lines = ["# tracer: nop"]
    for line in done.stdout.splitlines():
        if line.startswith(prefix):
            line = line[len(prefix):]
        if line.startswith("cpus=") or not line.strip():
            continue
        lines.append(line)
    return "\n".join(lines) + "\n", done.returncode


# ------------------------------------------------------------------ parsing

_LINE = re.compile(r"^\s*(?P<comm>.*?)-(?P<pid>\d+)\s+\[(?P<cpu>\d+)\]\s+(?:[\w.]{4,6}\s+)?"
                   r"(?P<ts>\d+\.\d+):\s+(?P<event>\w+):\s*(?P<body>.*)$")
_SWITCH = re.compile(r"prev_comm=(?P<prev_comm>.*) prev_pid=(?P<prev_pid>-?\d+) "
                     r"prev_prio=(?P<prev_prio>-?\d+) prev_state=(?P<prev_state>\S+) ==> "
                     r"next_comm=(?P<next_comm>.*) next_pid=(?P<next_pid>-?\d+) "
                     r"next_prio=(?P<next_prio>-?\d+)")
_WAKE = re.compile(r"comm=(?P<comm>.*) pid=(?P<pid>-?\d+) prio=(?P<prio>-?\d+)"
                   r"(?: target_cpu=(?P<target_cpu>\d+))?")
_PI = re.compile(r"comm=(?P<comm>.*) pid=(?P<pid>-?\d+) oldprio=(?P<oldprio>-?\d+) "
                 r"newprio=(?P<newprio>-?\d+)")
_SIGNAL = re.compile(r"sig=(?P<sig>\d+) .*comm=(?P<comm>.*) pid=(?P<pid>\d+)")
_ARG = re.compile(r"(\w+): (0x[0-9a-f]+|-?\d+)")
_INT_FIELDS = ("prev_pid", "prev_prio", "next_pid", "next_prio", "pid", "prio", "target_cpu",
               "oldprio", "newprio", "sig")


def _ints(fields):
    return {k: (int(v) if k in _INT_FIELDS and v is not None else v) for k, v in fields.items()}


def _signed64(text):
    value = int(text, 16) if text.startswith("0x") else int(text)
    return value - (1 << 64) if value >= 1 << 63 else value


def parse_line(line):
    """One line of `trace-cmd report -N` -> event dict (ts in ns, cpu, pid
    and comm of the current thread, event name, its fields), or None for a
    header or unknown line."""
    match = _LINE.match(line)
    if not match:
        return None
    seconds, _, fraction = match["ts"].partition(".")
    # "cur" is the thread that was current when the event was recorded; the
    # fields below may name another one ("pid", "comm").
    event = {"ts": int(seconds) * 1_000_000_000 + int(fraction.ljust(9, "0")[:9]),
             "cpu": int(match["cpu"]), "cur": int(match["pid"]),
             "cur_comm": match["comm"].strip(), "event": match["event"]}
    body = match["body"]
    name = event["event"]
    fields = None
    if name == "sched_switch":
        found = _SWITCH.match(body)
        fields = _ints(found.groupdict()) if found else None
    elif name in ("sched_waking", "sched_wakeup", "sched_wakeup_new"):
        found = _WAKE.match(body)
        fields = _ints(found.groupdict()) if found else None
    elif name == "sched_pi_setprio":
        found = _PI.match(body)
        fields = _ints(found.groupdict()) if found else None
    elif name == "signal_generate":
        found = _SIGNAL.search(body)
        fields = _ints(found.groupdict()) if found else None
    elif name.startswith("sys_enter_"):
        fields = {k: _signed64(v) for k, v in _ARG.findall(body)}
        fields["call"] = name[len("sys_enter_"):]
    elif name.startswith("sys_exit_"):
        fields = {"ret": _signed64(body.split()[0]) if body.split() else 0,
                  "call": name[len("sys_exit_"):]}
    elif name in ("print", "tracing_mark_write") or body.startswith("tracing_mark_write"):
        text = body.split("tracing_mark_write:", 1)[-1].strip()
        if not text.startswith(MARK):
            return None
        event["event"] = "mark"
        fields = {"text": text[len(MARK):].strip()}
    else:
        return None
    if fields is None:
        return None
    event.update(fields)
    return event


def count_events(text):
    """The lines of the text that are events of any kind."""
    return sum(1 for line in text.splitlines() if _LINE.match(line))


def parse_report(text):
    """The whole text -> events in time order (stable for equal stamps)."""
    events = [e for e in (parse_line(line) for line in text.splitlines()) if e is not None]
    events.sort(key=lambda e: e["ts"])
    return events


# ----------------------------------------------------------------- the run

def _mark_fields(text):
    return dict(word.split("=", 1) for word in text.split() if "=" in word)


def program_of(events):
    """What the markers say of the run: pid, {tid: name}, the `modes` range,
    the CPU (None: free), the keys [(ns, key)], the hold (ns, ns) or None,
    the load, and the first and last stamps."""
    run = {"pid": None, "tracer": None, "threads": {}, "modes": None, "cpu": None, "keys": [], "hold": None,
           "load": "none", "first": events[0]["ts"] if events else 0,
           "last": events[-1]["ts"] if events else 0}
    hold_start = None
    for e in events:
        if e["event"] != "mark":
            continue
        text = e["text"]
        if text.startswith("program "):
            fields = _mark_fields(text)
            run["pid"] = int(fields["pid"])
            run["tracer"] = int(fields["tracer"]) if "tracer" in fields else None
            run["cpu"] = None if fields.get("cpu", "free") == "free" else int(fields["cpu"])
            run["load"] = fields.get("load", "none")
            if fields.get("modes", "none") != "none":
                low, high = fields["modes"].split("-")
                run["modes"] = (int(low, 16), int(high, 16))
            for item in fields.get("threads", "").split(","):
                tid, _, name = item.partition(":")
                if tid:
                    run["threads"][int(tid)] = name
        elif text.startswith("key "):
            run["keys"].append((e["ts"], text.split()[1]))
        elif text == "hold start":
            hold_start = e["ts"]
        elif text == "hold end" and hold_start is not None:
            run["hold"] = (hold_start, e["ts"])
    return run


def thread_roles(run):
    """{tid: role}: "task<i>", "manager" or "main" for the program's threads."""
    roles = {}
    for tid, name in run["threads"].items():
        roles[tid] = "main" if tid == run["pid"] else name
    return roles


def role_priority(role, changed):
    """The kernel's prio that a thread of `role` should show; `changed`:
    whether the manager has made its first mode change."""
    task = benchlib.task_of_thread(role)
    if task is not None:
        return KERNEL_RT_BASE - benchlib.TASK_PRIORITY[task]
    if role == benchlib.MANAGER_THREAD:
        prio = benchlib.MANAGER_PRIORITY_AFTER_CHANGE if changed else benchlib.MANAGER_PRIORITY
        return KERNEL_RT_BASE - prio
    return DEFAULT_POLICY_PRIO


def timelines(events, tids):
    """(spans, cpus): per thread of `tids`, [(start, end, state, cpu)] with
    state "running", "ready" (woken or preempted, waiting for a CPU) or
    "blocked"; and per CPU [(start, end, pid, comm, prio)] of what ran, as
    far as the trace shows it."""
    state = {}
    spans = {tid: [] for tid in tids}
    cpus = {}
    on_cpu = {}

    def move(tid, ts, new, cpu):
        if tid not in spans:
            return
        old = state.get(tid)
        if old is not None:
            spans[tid].append((old[0], ts, old[1], old[2]))
        state[tid] = (ts, new, cpu)

    for e in events:
        if e["event"] == "sched_switch":
            cpu = e["cpu"]
            ran = on_cpu.get(cpu)
            if ran is not None:
                cpus.setdefault(cpu, []).append((ran[0], e["ts"], ran[1], ran[2], ran[3]))
            on_cpu[cpu] = (e["ts"], e["next_pid"], e["next_comm"], e["next_prio"])
            preempted = e["prev_state"].startswith("R")
            move(e["prev_pid"], e["ts"], "ready" if preempted else "blocked", cpu)
            move(e["next_pid"], e["ts"], "running", cpu)
        elif e["event"] in ("sched_wakeup", "sched_wakeup_new"):
            old = state.get(e["pid"])
            if old is None or old[1] == "blocked":
                move(e["pid"], e["ts"], "ready", e.get("target_cpu"))
    end = events[-1]["ts"] if events else 0
    for tid, (ts, st, cpu) in state.items():
        spans[tid].append((ts, end, st, cpu))
    for cpu, (ts, pid, comm, prio) in on_cpu.items():
        cpus.setdefault(cpu, []).append((ts, end, pid, comm, prio))
    return spans, cpus


def running_ns(spans, low, high):
    """Time in `spans` spent running within [low, high]."""
    return sum(max(0, min(e, high) - max(s, low)) for s, e, st, _ in spans if st == "running")


class Analysis:
    """The run reconstructed from its events: threads, their syscalls, the
    wakes with their cause, jobs of the tasks, polls of the manager, lock
    waits. Built once; the checks below read it."""

    def __init__(self, events):
        self.events = events
        self.run = program_of(events)
        self.roles = thread_roles(self.run)
        self.tid_of = {role: tid for tid, role in self.roles.items()}
        self.hogs = {e["cur"] for e in events if e["cur_comm"] == HOG_NAME}
        self.spans, self.cpus = timelines(events, set(self.roles) | self.hogs)
        self._walk()

    def name(self, pid, comm=None):
        if pid in self.roles:
            return self.roles[pid]
        if comm == HOG_NAME or pid in self.hogs:
            return "hog"
        return f"{comm or '?'}-{pid}"

    def in_modes(self, address):
        low_high = self.run["modes"]
        return low_high is not None and low_high[0] <= address < low_high[1]

    def _walk(self):
        in_call = {}  # tid -> (call name, args, ts)
        self.wakes = []  # each: ts, wakee, waker, waker_comm, cause, waker_args
        self.lines = {tid: [] for tid in self.roles}  # ns of each line's end
        self.sleeps = {tid: [] for tid in self.roles}  # ns of each sleep's entry
        self.sem_waits = {tid: [] for tid in self.roles}  # ns of each semaphore wait's entry
        self.sleep_spans = {tid: [] for tid in self.roles}  # (entry, exit) of each sleep call
        self.pi = []  # sched_pi_setprio events
        self.conts = []  # ns of each SIGCONT to the program
        self.lock_addresses = set()
        pending_lock = {}
        self.lock_waits = []
        for e in self.events:
            name, tid = e["event"], e["cur"]
            if name.startswith("sys_enter_"):
                in_call[tid] = (e["call"], e, e["ts"])
                if e["call"] in SLEEP_CALLS and tid in self.sleeps:
                    self.sleeps[tid].append(e["ts"])
                if e["call"] == "futex" and tid in self.roles and self.in_modes(e.get("uaddr", 0)):
                    cmd = e["op"] & FUTEX_CMD_MASK
                    if cmd == FUTEX_WAIT_BITSET:
                        self.sem_waits[tid].append(e["ts"])
                    if cmd in LOCK_WAIT_CMDS:
                        self.lock_addresses.add(e["uaddr"])
                        pending_lock[tid] = {"start": e["ts"], "waiter": tid, "cmd": cmd,
                                             "uaddr": e["uaddr"]}
            elif name.startswith("sys_exit_"):
                call = in_call.pop(tid, None)
                if call is None or call[0] != e["call"]:
                    continue
                if e["call"] == "write" and tid in self.lines:
                    self.lines[tid].append(e["ts"])
                if e["call"] in SLEEP_CALLS and tid in self.sleeps:
                    self.sleep_spans[tid].append((call[2], e["ts"]))
                if tid in pending_lock and e["call"] == "futex":
                    wait = pending_lock.pop(tid)
                    wait["end"] = e["ts"]
                    wait["ret"] = e["ret"]
                    self.lock_waits.append(wait)
            elif name == "sched_waking":
                wakee = e["pid"]
                if wakee not in self.roles:
                    continue
                blocked_in = in_call.get(wakee)
                waker_in = in_call.get(tid)
                waker_op = None
                if waker_in is not None and waker_in[0] == "futex":
                    waker_op = (waker_in[1]["op"] & FUTEX_CMD_MASK, waker_in[1]["uaddr"])
                cause = "other"
                if tid == self.run["tracer"]:
                    cause = "signal"  # this script's SIGSTOP or SIGCONT
                elif blocked_in is not None:
                    call, args, _ = blocked_in
                    if call in SLEEP_CALLS:
                        cause = "timer"
                    elif call == "futex":
                        cmd = args["op"] & FUTEX_CMD_MASK
                        if (cmd == FUTEX_WAIT_BITSET and self.in_modes(args["uaddr"])
                                and waker_op == (FUTEX_WAKE, args["uaddr"])):
                            cause = "post"
                        elif (cmd in LOCK_WAIT_CMDS and self.in_modes(args["uaddr"])
                              and waker_op is not None and waker_op[0] in LOCK_WAKE_CMDS):
                            cause = "unlock"
                        else:
                            cause = "futex"
                self.wakes.append({"ts": e["ts"], "wakee": wakee, "waker": tid,
                                   "waker_comm": e["cur_comm"], "cause": cause,
                                   "waker_args": waker_in[1] if waker_in else None})
            elif name == "sched_pi_setprio":
                self.pi.append(e)
            elif name == "signal_generate":
                if e["pid"] == self.run["pid"] and e["sig"] == SIGCONT:
                    self.conts.append(e["ts"])

    # -- derived -------------------------------------------------------

    def manager_polls(self):
        """[(wake ns, sleep-entry ns)] of each of the manager's polls."""
        tid = self.tid_of.get(benchlib.MANAGER_THREAD)
        if tid is None:
            return []
        wakes = sorted(w["ts"] for w in self.wakes if w["wakee"] == tid and w["cause"] == "timer")
        polls = []
        for start in wakes:
            ends = [s for s in self.sleeps[tid] if s > start]
            if ends:
                polls.append((start, ends[0]))
        return polls

    def lock_from(self, start, end):
        """The earliest the manager can hold the lock in its poll from
        `start` to `end`: its return from the sleep that the poll's wake-up
        ends, since it takes the lock after that; failing that, its first run
        in the poll. A thread that preempts it before the return keeps it
        from the lock, not in it."""
        tid = self.tid_of.get(benchlib.MANAGER_THREAD)
        returns = [leave for _, leave in self.sleep_spans.get(tid, []) if start <= leave <= end]
        runs = [s for s, _, st, _ in self.spans.get(tid, []) if st == "running" and s >= start]
        return min(returns or runs or [start])

    def posts(self):
        """Wakes of a task from its semaphore, in time order."""
        return [w for w in self.wakes if w["cause"] == "post"]

    def jobs(self, role):
        """Activations of a task that began with a wake from its sleep or its
        semaphore: [{release, end (line), cpu (ns run until its next sleep),
        cause}]. The first activation, which follows no sleep, and those that
        ran without sleeping (catch-up) are not jobs."""
        tid = self.tid_of.get(role)
        if tid is None:
            return []
        found = []
        releases = [w for w in self.wakes
                    if w["wakee"] == tid and w["cause"] in ("timer", "post")]
        for w in releases:
            lines = [t for t in self.lines[tid] if t > w["ts"]]
            # The activation ends where the task next waits: its sleep, or its
            # semaphore when it found itself out of the mode (then no line).
            waits = [t for t in self.sleeps[tid] + self.sem_waits[tid] if t > w["ts"]]
            if not lines or not waits or lines[0] > min(waits):
                continue
            found.append({"release": w["ts"], "end": lines[0], "cause": w["cause"],
                          "cpu": running_ns(self.spans[tid], w["ts"], min(waits))})
        return found

    def holder_of(self, wait):
        """The thread that held the lock when `wait` began: the one boosted
        for it (priority inheritance), or else the one whose unlock next woke
        a waiter on that address, whichever waiter that was."""
        for p in self.pi:
            if wait["start"] <= p["ts"] <= wait["end"] and p["pid"] != wait["waiter"]:
                return p["pid"]
        for w in self.wakes:
            if (w["cause"] == "unlock" and wait["start"] <= w["ts"] <= wait["end"]
                    and w["waker_args"] is not None
                    and w["waker_args"]["uaddr"] == wait["uaddr"]):
                return w["waker"]
        return None


# ------------------------------------------------------------------ checks

def us(ns):
    return ns / 1000.0


def _row(check, holds, figures):
    return {"check": check, "holds": holds, "figures": figures}


def check_priorities(a):
    """Each thread's prio over the run, outside priority-inheritance boosts."""
    rows = []
    posts = a.posts()
    first_change = posts[0]["ts"] if posts else None
    boosts = {}
    open_boost = {}
    for p in a.pi:
        if p["newprio"] < p["oldprio"]:
            open_boost.setdefault(p["pid"], p["ts"])
        elif p["pid"] in open_boost:
            boosts.setdefault(p["pid"], []).append((open_boost.pop(p["pid"]), p["ts"]))
    for pid, since in open_boost.items():
        boosts.setdefault(pid, []).append((since, a.run["last"]))

    def boosted(pid, ts):
        return any(low <= ts <= high for low, high in boosts.get(pid, []))

    seen = {tid: [] for tid in a.roles}
    for e in a.events:
        pairs = []
        if e["event"] == "sched_switch":
            pairs = [(e["prev_pid"], e["prev_prio"]), (e["next_pid"], e["next_prio"])]
        elif e["event"] in ("sched_waking", "sched_wakeup"):
            pairs = [(e["pid"], e["prio"])]
        for pid, prio in pairs:
            if pid in seen and not boosted(pid, e["ts"]):
                seen[pid].append((e["ts"], prio))
    order = sorted(a.roles, key=lambda t: role_order(a.roles[t]))
    for tid in order:
        role = a.roles[tid]
        observed = seen[tid]
        if role == benchlib.MANAGER_THREAD:
            rows.append(_manager_priority_row(a, observed, first_change))
            continue
        want = role_priority(role, False)
        if role == "main":
            bad = [p for _, p in observed if p < 100]
            rows.append(_row("priority: main thread, default policy", not bad and bool(observed),
                             f"prio {_values(observed)} in {len(observed)} events"))
            continue
        # Before its set_priority a task runs under the default policy.
        settled = [i for i, (_, p) in enumerate(observed) if p == want]
        after = observed[settled[0]:] if settled else []
        before = observed[:settled[0]] if settled else observed
        ok = bool(settled) and all(p == want for _, p in after) and all(
            p == DEFAULT_POLICY_PRIO for _, p in before)
        task = benchlib.task_of_thread(role)
        label = f"priority: {role} FIFO {benchlib.TASK_PRIORITY[task]} (prio {want})"
        if not settled:
            rows.append(_row(label, False, f"never at {want}: prio {_values(observed)} in "
                                           f"{len(observed)} events"))
            continue
        rows.append(_row(label, ok,
                         f"prio {_values(after)} in {len(after)} events"
                         + (f"; {_values(before)} in {len(before)} before its set_priority"
                            if before else "") + _boost_note(boosts.get(tid))))
    return rows


def _values(observed):
    return "/".join(str(p) for p in sorted({p for _, p in observed})) or "none"


def _boost_note(spans):
    if not spans:
        return ""
    return f"; boosted {len(spans)}x by inheritance, {us(sum(h - l for l, h in spans)):.0f} us"


def _manager_priority_row(a, observed, first_change):
    before_prio = role_priority(benchlib.MANAGER_THREAD, False)
    after_prio = role_priority(benchlib.MANAGER_THREAD, True)
    rt = [(t, p) for t, p in observed if p != DEFAULT_POLICY_PRIO]
    if first_change is None:
        ok = bool(rt) and all(p == before_prio for _, p in rt)
        return _row(f"priority: manager FIFO {benchlib.MANAGER_PRIORITY} (no change seen)", ok,
                    f"prio {_values(rt)} in {len(rt)} events")
    # The drop comes inside the poll that makes the first change, before its
    # first post; from there on only the lower priority.
    polls = [p for p in a.manager_polls() if p[0] <= first_change <= p[1]]
    poll_start = polls[0][0] if polls else first_change
    early = [p for t, p in rt if t < poll_start]
    late = [p for t, p in rt if t > first_change]
    ok = (bool(early) and all(p == before_prio for p in early) and bool(late)
          and all(p == after_prio for p in late))
    return _row(f"priority: manager FIFO {benchlib.MANAGER_PRIORITY} -> "
                f"{benchlib.MANAGER_PRIORITY_AFTER_CHANGE} at first change",
                ok, f"prio {'/'.join(map(str, sorted(set(early)))) or 'none'} in {len(early)} "
                    f"events before the first change's poll, "
                    f"{'/'.join(map(str, sorted(set(late)))) or 'none'} in {len(late)} after "
                    f"its first post (+{(first_change - a.run['first']) / 1e9:.3f} s)")


def role_order(role):
    task = benchlib.task_of_thread(role)
    if task is not None:
        return task
    return benchlib.NUM_TASKS if role == benchlib.MANAGER_THREAD else benchlib.NUM_TASKS + 1


def expected_changes(keys):
    """[(key ns, key, old mode, new mode, woken tasks)] for the keys that
    change the mode, in order."""
    return [(ts, key, old, new, benchlib.tasks_woken_by(old, new))
            for ts, key, old, new in benchlib.mode_changes(keys)]


def changing_polls(a):
    """[(wake ns, sleep-entry ns, [posts])] of the manager's polls that
    posted, in time order: one for each mode change it applied."""
    posts = a.posts()
    groups = []
    for start, end in a.manager_polls():
        inside = [w for w in posts if start <= w["ts"] <= end]
        if inside:
            groups.append((start, end, inside))
    return groups


def check_wakers(a):
    """Per mode change: the tasks the manager woke, inside its poll, and on
    one CPU the preemption of the manager by each of them at its post."""
    rows = []
    manager = a.tid_of.get(benchlib.MANAGER_THREAD)
    groups = changing_polls(a)
    stray = [w for w in a.posts() if not any(lo <= w["ts"] <= hi for lo, hi, _ in groups)]
    wanted = expected_changes(a.run["keys"])
    for index in range(max(len(wanted), len(groups))):
        want = wanted[index] if index < len(wanted) else None
        got = groups[index] if index < len(groups) else None
        label = (f'wakes: change {index + 1} ("{want[1]}", mode {want[2]} -> {want[3]})'
                 if want else f"wakes: change {index + 1} (no key asked for it)")
        if got is None:
            rows.append(_row(label, False, "no post by the manager seen"))
            continue
        poll_start, poll_end, inside = got
        woken = [benchlib.task_of_thread(a.roles.get(w["wakee"], "")) for w in inside]
        by_manager = all(w["waker"] == manager for w in inside)
        ok = want is not None and tuple(woken) == tuple(want[4]) and by_manager
        parts = []
        for w in inside:
            part = (f"{a.name(w['wakee'])} by {a.name(w['waker'], w['waker_comm'])} at "
                    f"+{us(w['ts'] - poll_start):.0f} us in the poll")
            switch = _next_switch_from(a, manager, w["ts"])
            lent = _lent_prio(a, manager, w["ts"])
            wakee_prio = role_priority(a.roles.get(w["wakee"], ""), True)
            if a.run["cpu"] is not None and lent is not None and lent <= wakee_prio:
                # A waiter on the lock has lent the manager a priority at
                # least the woken task's: the manager rightly runs on.
                part += f", waited: the manager ran on at the prio {lent} lent by a lock waiter"
            elif a.run["cpu"] is not None:
                took = (switch is not None and switch["next_pid"] == w["wakee"]
                        and switch["prev_state"].startswith("R"))
                ok = ok and took
                part += (f", took the CPU from the manager {us(switch['ts'] - w['ts']):.0f} us "
                         f"later" if took else ", did NOT preempt the manager at the post")
            parts.append(part)
        lock_note = _unlock_after_posts(a, manager, poll_start, poll_end, inside)
        _, others = _inversion(a, manager, -1, a.lock_from(poll_start, poll_end), poll_end)
        if others:
            lock_note += "; while the manager was ready, holding the lock: " + ", ".join(
                f"{n} {us(t):.0f} us" for n, t in sorted(others.items(), key=lambda x: -x[1]))
        rows.append(_row(label, ok, "; ".join(parts) + f"; poll lasted "
                         f"{us(poll_end - poll_start):.0f} us" + lock_note))
    if stray:
        rows.append(_row("wakes: posts outside a manager poll", False,
                         ", ".join(a.name(w["wakee"]) for w in stray)))
    return rows


# What `_last_told` passes over: an event that says nothing of the thread.
_SILENT = object()


def _last_told(events, ts, told, default=None):
    """The value that the last of the time-ordered `events` up to `ts` gives
    through `told` (which gives _SILENT for an event that does not concern
    it), or `default` if none does."""
    value = default
    for e in events:
        if e["ts"] > ts:
            break
        said = told(e)
        if said is not _SILENT:
            value = said
    return value


def _lent_prio(a, tid, ts):
    """The priority lent to `tid` by inheritance at `ts`, or None."""
    def told(p):
        if p["pid"] != tid:
            return _SILENT
        return p["newprio"] if p["newprio"] < p["oldprio"] else None
    return _last_told(a.pi, ts, told)


def _next_switch_from(a, tid, after):
    for e in a.events:
        if e["ts"] >= after and e["event"] == "sched_switch" and e["prev_pid"] == tid:
            return e
    return None


def _unlock_after_posts(a, manager, start, end, inside):
    """When a thread waited on the lock during the poll, its release by the
    manager is the kernel's own sign that the posts came under the lock."""
    unlocks = [w for w in a.wakes if w["cause"] == "unlock" and w["waker"] == manager
               and start <= w["ts"] <= end]
    if not unlocks:
        return ""
    last_post = max(w["ts"] for w in inside)
    return (f"; the manager released a waiter on the lock {us(unlocks[0]['ts'] - last_post):.0f} "
            f"us after its last post")


def check_lock_waits(a):
    """Every wait on the program's lock: its length, the holder, whether the
    holder was boosted, and the time a thread of lower priority than the
    waiter ran while the holder was ready (priority inversion)."""
    waits = a.lock_waits
    pi = any(w["cmd"] != FUTEX_WAIT for w in waits)
    kind = "PI" if pi else "plain"
    rows = [_row(f"lock waits: {len(waits)} on the program's lock ({kind if waits else 'none'})",
                 True, "address " + (", ".join(hex(x) for x in sorted(a.lock_addresses)) or
                                     "never waited on") +
                 f"; {len(a.pi)} sched_pi_setprio events")]
    for index, w in enumerate(waits, 1):
        waiter = a.name(w["waiter"])
        holder = a.holder_of(w)
        waiter_prio = _prio_at(a, w["waiter"], w["start"])
        boosted = any(p["pid"] == holder and w["start"] <= p["ts"] <= w["end"]
                      and p["newprio"] <= waiter_prio for p in a.pi) if holder else False
        inverted, others = _inversion(a, holder, waiter_prio, w["start"], w["end"])
        held = f"held by {a.name(holder)}" if holder else "holder not seen"
        figures = (f"{waiter} (prio {waiter_prio}) at +{(w['start'] - a.run['first']) / 1e9:.3f} s "
                   f"waited {us(w['end'] - w['start']):.0f} us, {held}, "
                   f"{'boosted' if boosted else 'not boosted'}")
        if others:
            figures += "; while the holder was ready: " + ", ".join(
                f"{n} {us(t):.0f} us" for n, t in sorted(others.items(), key=lambda x: -x[1]))
        rows.append(_row(f"lock wait {index}: no inversion", inverted == 0, figures))
    return rows


def _prio_at(a, tid, ts):
    """The kernel's prio of `tid` at its last switch up to `ts`."""
    def told(e):
        if e["event"] != "sched_switch":
            return _SILENT
        if e["prev_pid"] == tid:
            return e["prev_prio"]
        return e["next_prio"] if e["next_pid"] == tid else _SILENT
    return _last_told(a.events, ts, told, DEFAULT_POLICY_PRIO)


def _inversion(a, holder, waiter_prio, low, high):
    """(ns, {name: ns}) that threads of lower priority than the waiter, other
    than the holder, ran on the holder's CPU while the holder was ready."""
    if holder is None or holder not in a.spans:
        return 0, {}
    total, others = 0, {}
    for s, e, st, cpu in a.spans[holder]:
        if st != "ready" or e < low or s > high:
            continue
        s, e = max(s, low), min(e, high)
        for rs, re_, pid, comm, prio in a.cpus.get(cpu, []):
            span = max(0, min(re_, e) - max(rs, s))
            if span and pid != holder and pid != 0 and prio > waiter_prio:
                name = a.name(pid, comm)
                others[name] = others.get(name, 0) + span
                total += span
    return total, others


def check_catch_up(a):
    """After the hold, on one CPU, the activations missed run in priority
    order: each task's burst of lines ends before the next task's begins."""
    hold = a.run["hold"]
    if hold is None:
        return [_row("catch-up after a hold", True, "no hold in this run")]
    cont = min([t for t in a.conts if t >= hold[0]] or [hold[1]])
    bursts = []
    for role in sorted((r for r in a.tid_of if benchlib.task_of_thread(r) is not None),
                       key=role_order):
        tid = a.tid_of[role]
        # The burst ends at the first sleep that really blocks, not at a
        # short block on the terminal or a lock on the way.
        blocks = [s for s, e, st, _ in a.spans[tid] if st == "blocked" and s > cont]
        slept = [enter for enter, leave in a.sleep_spans[tid]
                 if enter > cont and any(enter <= b <= leave for b in blocks)]
        first_block = slept[0] if slept else a.run["last"]
        lines = [t for t in a.lines[tid] if cont < t <= first_block]
        if lines:
            bursts.append((role, lines))
    hold_ms = (hold[1] - hold[0]) / 1e6
    figures = ", ".join(f"{r} {len(ls)} lines +{us(ls[0] - cont):.0f}..{us(ls[-1] - cont):.0f} us"
                        for r, ls in bursts)
    if a.run["cpu"] is None:
        return [_row(f"catch-up after a {hold_ms:.0f} ms hold (several CPUs: order not checked)",
                     True, figures or "no line")]
    ordered = all(bursts[i][1][-1] < bursts[i + 1][1][0] for i in range(len(bursts) - 1))
    return [_row(f"catch-up after a {hold_ms:.0f} ms hold: priority order", ordered and
                 bool(bursts), figures or "no line after the hold")]


def response_bound_ns(c_ns, periods_ns, blocking_ns):
    """Response-time analysis on one CPU: the least R with
    R = C_i + B + sum over higher-priority j of ceil(R / T_j) * C_j.
    `c_ns` and `periods_ns` are in priority order, the last entry the task
    itself. Result: R in ns, or None if it exceeds the task's period."""
    own = c_ns[-1] + blocking_ns
    r = own + sum(c_ns[:-1])
    while True:
        nxt = own + sum(-(-r // t) * c for c, t in zip(c_ns[:-1], periods_ns[:-1]))
        if nxt == r:
            return r
        if nxt > periods_ns[-1]:
            return None
        r = nxt


def check_responses(a):
    """Per task: response from release (the kernel's wake-up) to the end of
    its line, against the bound from the measured execution times. The
    manager counts as a higher-priority task (it is one until its first
    change), and the longest run of a lower-priority thread of the program
    as blocking."""
    rows = []
    roles = [benchlib.task_thread(t) for t in range(benchlib.NUM_TASKS)]
    jobs = {r: a.jobs(r) for r in roles}
    cpu = {r: max([j["cpu"] for j in jobs[r]] or [0]) for r in roles}
    manager = a.tid_of.get(benchlib.MANAGER_THREAD)
    polls = a.manager_polls()
    c_manager = max([running_ns(a.spans[manager], s, e) for s, e in polls] or [0]) if manager else 0
    # The console's runs once the threads are up: its start-up holds no lock
    # that a task could wait on.
    main = a.tid_of.get("main")
    settled = polls[0][0] if polls else a.run["last"]
    c_main = max([e - s for s, e, st, _ in a.spans.get(main, [])
                  if st == "running" and s >= settled] or [0])
    blocking = max(c_manager, c_main)
    hp_c, hp_t = [c_manager], [benchlib.MANAGER_PERIOD_US * 1000]
    hold = a.run["hold"]
    for task, role in enumerate(roles):
        done = [j for j in jobs[role]
                if not (hold and j["release"] <= hold[1] and j["end"] >= hold[0])]
        period = benchlib.TASK_PERIOD_US[task] * 1000
        bound = response_bound_ns(hp_c + [cpu[role]], hp_t + [period], blocking)
        hp_c, hp_t = hp_c + [cpu[role]], hp_t + [period]
        if not done:
            rows.append(_row(f"response: {role}", True, "no activation after a sleep"))
            continue
        job = max(done, key=lambda j: j["end"] - j["release"])
        worst = job["end"] - job["release"]
        ok = bound is not None and worst <= bound
        figures = (f"max {us(worst):.0f} us over {len(done)} jobs, bound "
                   f"{'none' if bound is None else f'{us(bound):.0f} us'} "
                   f"(C {us(cpu[role]):.0f} us, B {us(blocking):.0f} us)")
        if not ok:
            # What the bound leaves out: the rest of the machine on that CPU.
            _, others = _inversion(a, a.tid_of[role], -1, job["release"], job["end"])
            figures += "; in that job, while it was ready: " + (", ".join(
                f"{n} {us(t):.0f} us" for n, t in sorted(others.items(), key=lambda x: -x[1]))
                or "nothing else ran")
        rows.append(_row(f"response: {role}", ok, figures))
    rows.append(_row("response: inputs", True,
                     f"manager C {us(c_manager):.0f} us per poll over {len(polls)} polls; "
                     f"main thread longest run {us(c_main):.0f} us"))
    return rows


def check_settings(before, after):
    """The top-level tracing settings after the run are those before it
    (two `settings` results); the figures say what differs."""
    changed, expanded = settings_changed(before, after)
    return [_row("tracing settings as before", not changed,
                 settings_figures(changed, expanded, len(before)))]


def check_buffers(stats, event_lines):
    """No event lost: every per-CPU buffer kept all it got, and the report
    holds as many events as the buffers did."""
    entries = sum(s["entries"] for s in stats.values())
    lost = sum(s["overrun"] + s["dropped"] for s in stats.values())
    return [_row("trace complete", lost == 0 and event_lines >= entries,
                 f"{entries} events in the buffers, {event_lines} in the report, "
                 f"{lost} overrun or dropped")]


def all_checks(a):
    return (check_priorities(a) + check_wakers(a) + check_lock_waits(a) + check_catch_up(a)
            + check_responses(a))


def format_table(rows):
    width = max(len(r["check"]) for r in rows)
    out = [f"{'check':<{width}}  holds  figures", f"{'-' * width}  -----  -------"]
    for r in rows:
        out.append(f"{r['check']:<{width}}  {'yes' if r['holds'] else 'NO':<5}  {r['figures']}")
    return "\n".join(out)


def change_window(a, index=0, before_ns=300_000, after_ns=700_000):
    """(low, high, poll start, posts) around mode change `index`: from a
    little before the manager's poll to a little after the woken tasks'
    lines. None without such a change."""
    groups = changing_polls(a)
    if index >= len(groups):
        return None
    start, end, inside = groups[index]
    return start - before_ns, end + after_ns, start, inside
