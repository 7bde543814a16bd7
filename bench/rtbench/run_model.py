# SPDX-License-Identifier: MIT
"""The run rebuilt from its events: what the recorder's markers say of it,
each thread's states over time, what ran on each CPU, the wakes with their
cause, the tasks' jobs, the manager's polls and the waits on the lock."""

import dataclasses

# The kernel prints 99 - rt_priority for a real-time thread; a thread under
# the default policy shows 100 + 20 + nice, so 120 at nice 0.
KERNEL_RT_BASE = 99
DEFAULT_POLICY_PRIO = 120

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
# The comm of the recorder's load (loads.command's name there).
LOAD_NAME = "sched-trace-hog"


@dataclasses.dataclass
class RunInfo:
    """What the markers say of the run; stamps in ns."""
    pid: int = None
    tracer: int = None  # the recorder's pid: its signals are not the program's
    threads: dict = dataclasses.field(default_factory=dict)  # {tid: name}
    modes: tuple = None  # (start, end) of the `modes` object
    cpu: int = None  # None: free to run anywhere
    keys: list = dataclasses.field(default_factory=list)  # [(ns, key)]
    hold: tuple = None  # (SIGSTOP ns, SIGCONT ns)
    load: str = "none"
    first: int = 0
    last: int = 0


@dataclasses.dataclass(frozen=True)
class Span:
    start: int
    end: int
    state: str  # running, ready (woken or preempted, not on a CPU) or blocked
    cpu: int


@dataclasses.dataclass(frozen=True)
class CpuRun:
    """A thread on a CPU, from one switch to the next."""
    start: int
    end: int
    pid: int
    comm: str
    prio: int


@dataclasses.dataclass(frozen=True)
class Wake:
    ts: int
    wakee: int
    waker: int
    waker_comm: str
    cause: str  # timer, post, unlock, futex, signal or other
    waker_uaddr: int = None  # of the futex call the waker was in


@dataclasses.dataclass
class LockWait:
    start: int
    waiter: int
    cmd: int
    uaddr: int
    end: int = None
    ret: int = None


@dataclasses.dataclass(frozen=True)
class Job:
    release: int  # the kernel's wake-up
    end: int  # the end of its line's write
    cause: str  # timer or post
    cpu_ns: int  # run until its next wait
    cpu: int  # the CPU it ran on at its release


def _mark_fields(text):
    return dict(word.split("=", 1) for word in text.split() if "=" in word)


def _program_mark(run, text):
    fields = _mark_fields(text)
    run.pid = int(fields["pid"])
    run.tracer = int(fields["tracer"]) if "tracer" in fields else None
    run.cpu = None if fields.get("cpu", "free") == "free" else int(fields["cpu"])
    run.load = fields.get("load", "none")
    if fields.get("modes", "none") != "none":
        low, high = fields["modes"].split("-")
        run.modes = (int(low, 16), int(high, 16))
    for item in fields.get("threads", "").split(","):
        tid, _, name = item.partition(":")
        if tid:
            run.threads[int(tid)] = name


def program_of(events):
    """RunInfo from the markers of `events` (in time order)."""
    run = RunInfo(first=events[0].ts if events else 0, last=events[-1].ts if events else 0)
    hold_start = None
    for e in events:
        if e.event != "mark":
            continue
        if e.text.startswith("program "):
            _program_mark(run, e.text)
        elif e.text.startswith("key "):
            run.keys.append((e.ts, e.text.split()[1]))
        elif e.text == "hold start":
            hold_start = e.ts
        elif e.text == "hold end" and hold_start is not None:
            run.hold = (hold_start, e.ts)
    return run


def thread_roles(run):
    """{tid: role}: "task<i>", "manager" or "main" for the program's threads."""
    return {tid: "main" if tid == run.pid else name for tid, name in run.threads.items()}


def role_priority(facts, role, changed):
    """The kernel's prio that a thread of `role` should show by the
    program's `facts`; `changed`: whether the manager has made its first
    mode change."""
    task = facts.task_of_thread(role)
    if task is not None:
        return KERNEL_RT_BASE - facts.task_priority[task]
    if role == facts.manager_thread:
        prio = facts.manager_priority_after_change if changed else facts.manager_priority
        return KERNEL_RT_BASE - prio
    return DEFAULT_POLICY_PRIO


def role_order(facts, role):
    """The place of `role` among the rows: the tasks, the manager, the rest."""
    task = facts.task_of_thread(role)
    if task is not None:
        return task
    return facts.num_tasks if role == facts.manager_thread else facts.num_tasks + 1


def timelines(events, tids):
    """(spans, cpus): per thread of `tids`, [Span]; and per CPU [CpuRun] of
    what ran, as far as the trace shows it."""
    state, spans, cpus, on_cpu = {}, {tid: [] for tid in tids}, {}, {}

    def move(tid, ts, new, cpu):
        if tid not in spans:
            return
        old = state.get(tid)
        if old is not None:
            spans[tid].append(Span(old[0], ts, old[1], old[2]))
        state[tid] = (ts, new, cpu)

    for e in events:
        if e.event == "sched_switch":
            ran = on_cpu.get(e.cpu)
            if ran is not None:
                cpus.setdefault(e.cpu, []).append(CpuRun(ran[0], e.ts, *ran[1:]))
            on_cpu[e.cpu] = (e.ts, e.next_pid, e.next_comm, e.next_prio)
            move(e.prev_pid, e.ts, "ready" if e.prev_state.startswith("R") else "blocked", e.cpu)
            move(e.next_pid, e.ts, "running", e.cpu)
        elif e.event in ("sched_wakeup", "sched_wakeup_new"):
            old = state.get(e.pid)
            if old is None or old[1] == "blocked":
                move(e.pid, e.ts, "ready", e.target_cpu)
    end = events[-1].ts if events else 0
    for tid, (ts, st, cpu) in state.items():
        spans[tid].append(Span(ts, end, st, cpu))
    for cpu, (ts, pid, comm, prio) in on_cpu.items():
        cpus.setdefault(cpu, []).append(CpuRun(ts, end, pid, comm, prio))
    return spans, cpus


def running_ns(spans, low, high):
    """Time in `spans` spent running within [low, high]."""
    return sum(max(0, min(s.end, high) - max(s.start, low)) for s in spans if s.state == "running")


def ran_while_ready(spans, cpus, tid, low, high, counts):
    """{(pid, comm): ns} that threads other than `tid` for which `counts`
    (called with a CpuRun) holds ran on `tid`'s CPU in [low, high] while
    `tid` was ready."""
    found = {}
    for span in spans.get(tid, []):
        if span.state != "ready" or span.end < low or span.start > high:
            continue
        s, e = max(span.start, low), min(span.end, high)
        for run in cpus.get(span.cpu, []):
            overlap = max(0, min(run.end, e) - max(run.start, s))
            if overlap and run.pid != tid and run.pid != 0 and counts(run):
                found[(run.pid, run.comm)] = found.get((run.pid, run.comm), 0) + overlap
    return found


class Analysis:
    """The run reconstructed from its events, built once; the checks read
    it, and the program's facts it is judged with (`facts`)."""

    def __init__(self, events, facts):
        self.facts = facts
        self.events = events
        self.run = program_of(events)
        self.roles = thread_roles(self.run)
        self.tid_of = {role: tid for tid, role in self.roles.items()}
        self.hogs = {e.cur for e in events if e.cur_comm == LOAD_NAME}
        self.spans, self.cpus = timelines(events, set(self.roles) | self.hogs)
        self.wakes = []  # Wake
        self.lines = {tid: [] for tid in self.roles}  # ns of each line's end
        self.sleeps = {tid: [] for tid in self.roles}  # ns of each sleep's entry
        self.sem_waits = {tid: [] for tid in self.roles}  # ns of each semaphore wait's entry
        self.sleep_spans = {tid: [] for tid in self.roles}  # (entry, exit) of each sleep call
        self.pi = [e for e in events if e.event == "sched_pi_setprio"]
        self.conts = [e.ts for e in events if e.event == "signal_generate"
                      and e.pid == self.run.pid and e.sig == SIGCONT]
        self.lock_addresses = set()
        self.lock_waits = []  # LockWait
        self._in_call = {}  # tid -> the Event of its syscall entry
        self._pending_lock = {}  # tid -> LockWait
        self._last_wake = {}  # tid -> index in self.wakes of its last wake
        for e in events:
            if e.event.startswith("sys_enter_"):
                self._on_enter(e)
            elif e.event.startswith("sys_exit_"):
                self._on_exit(e)
            elif e.event == "sched_waking" and e.pid in self.roles:
                self._last_wake[e.pid] = len(self.wakes)
                self.wakes.append(Wake(e.ts, e.pid, e.cur, e.cur_comm, self._cause(e),
                                       self._waker_uaddr(e.cur)))

    def name(self, pid, comm=None):
        if pid in self.roles:
            return self.roles[pid]
        if comm == LOAD_NAME or pid in self.hogs:
            return "hog"
        return f"{comm or '?'}-{pid}"

    def in_modes(self, address):
        low_high = self.run.modes
        return address is not None and low_high is not None and low_high[0] <= address < low_high[1]

    def _on_enter(self, e):
        tid = e.cur
        self._in_call[tid] = e
        if tid not in self.roles:
            return
        if e.call in SLEEP_CALLS:
            self.sleeps[tid].append(e.ts)
        if e.call == "futex" and self.in_modes(e.uaddr):
            cmd = e.op & FUTEX_CMD_MASK
            if cmd == FUTEX_WAIT_BITSET:
                self.sem_waits[tid].append(e.ts)
            if cmd in LOCK_WAIT_CMDS:
                self.lock_addresses.add(e.uaddr)
                self._pending_lock[tid] = LockWait(e.ts, tid, cmd, e.uaddr)

    def _on_exit(self, e):
        tid = e.cur
        entry = self._in_call.pop(tid, None)
        if entry is None or entry.call != e.call or tid not in self.roles:
            return
        if e.call == "write":
            self.lines[tid].append(e.ts)
        if e.call in SLEEP_CALLS:
            self.sleep_spans[tid].append((entry.ts, e.ts))
            if e.ret is not None and e.ret < 0:
                self._interrupted(tid, entry.ts)
        if e.call == "futex" and tid in self._pending_lock:
            wait = self._pending_lock.pop(tid)
            wait.end, wait.ret = e.ts, e.ret
            self.lock_waits.append(wait)

    def _interrupted(self, tid, since):
        """A sleep of `tid` entered at `since` ended with an error: a signal
        (the recorder's SIGSTOP) cut it short, so the wake that ended it
        was that signal's, not the timer's."""
        index = self._last_wake.get(tid)
        if index is not None and self.wakes[index].ts >= since and \
                self.wakes[index].cause == "timer":
            self.wakes[index] = dataclasses.replace(self.wakes[index], cause="signal")

    def _waker_uaddr(self, waker):
        entry = self._in_call.get(waker)
        return entry.uaddr if entry is not None and entry.call == "futex" else None

    def _cause(self, e):
        """Why the program's thread `e.pid` was woken, from the call it is
        blocked in and the call its waker `e.cur` is in. A timer fires in
        an interrupt on top of whatever thread runs, the recorder's too, so
        a wake from a sleep is the timer's until the sleep ends with an
        error (_interrupted)."""
        blocked = self._in_call.get(e.pid)
        if blocked is not None and blocked.call in SLEEP_CALLS:
            return "timer"
        if e.cur == self.run.tracer:
            return "signal"  # the recorder's SIGSTOP or SIGCONT
        if blocked is None:
            return "other"
        if blocked.call != "futex":
            return "other"
        waker = self._in_call.get(e.cur)
        waker_cmd = (waker.op & FUTEX_CMD_MASK
                     if waker is not None and waker.call == "futex" else None)
        cmd = blocked.op & FUTEX_CMD_MASK
        if not self.in_modes(blocked.uaddr):
            return "futex"
        if cmd == FUTEX_WAIT_BITSET and waker_cmd == FUTEX_WAKE and waker.uaddr == blocked.uaddr:
            return "post"
        if cmd in LOCK_WAIT_CMDS and waker_cmd in LOCK_WAKE_CMDS:
            return "unlock"
        return "futex"

    def manager_polls(self):
        """[(wake ns, sleep-entry ns)] of each of the manager's polls."""
        tid = self.tid_of.get(self.facts.manager_thread)
        if tid is None:
            return []
        polls = []
        for start in sorted(w.ts for w in self.wakes if w.wakee == tid and w.cause == "timer"):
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
        tid = self.tid_of.get(self.facts.manager_thread)
        returns = [leave for _, leave in self.sleep_spans.get(tid, []) if start <= leave <= end]
        runs = [s.start for s in self.spans.get(tid, [])
                if s.state == "running" and s.start >= start]
        return min(returns or runs or [start])

    def posts(self):
        """Wakes of a task from its semaphore, in time order."""
        return [w for w in self.wakes if w.cause == "post"]

    def jobs(self, role):
        """[Job] of a task: activations that began with a wake from its
        sleep or its semaphore and ended with a line before its next wait.
        The first activation, which follows no sleep, and those that ran
        without sleeping (catch-up) are not jobs."""
        tid = self.tid_of.get(role)
        if tid is None:
            return []
        found = []
        for w in self.wakes:
            if w.wakee != tid or w.cause not in ("timer", "post"):
                continue
            lines = [t for t in self.lines[tid] if t > w.ts]
            # The activation ends where the task next waits: its sleep, or its
            # semaphore when it found itself out of the mode (then no line).
            waits = [t for t in self.sleeps[tid] + self.sem_waits[tid] if t > w.ts]
            if not lines or not waits or lines[0] > min(waits):
                continue
            found.append(Job(w.ts, lines[0], w.cause, running_ns(self.spans[tid], w.ts, min(waits)),
                             self.cpu_at(tid, w.ts)))
        return found

    def cpu_at(self, tid, ts):
        """The CPU of `tid`'s span at `ts` (as the trace shows it), or None."""
        for span in self.spans.get(tid, []):
            if span.start <= ts <= span.end and span.cpu is not None:
                return span.cpu
        return None

    def holder_of(self, wait):
        """The thread that held the lock when `wait` began: the one boosted
        for it (priority inheritance), or else the one whose unlock next woke
        a waiter on that address, whichever waiter that was."""
        for p in self.pi:
            if wait.start <= p.ts <= wait.end and p.pid != wait.waiter:
                return p.pid
        for w in self.wakes:
            if w.cause == "unlock" and wait.start <= w.ts <= wait.end and w.waker_uaddr == wait.uaddr:
                return w.waker
        return None
