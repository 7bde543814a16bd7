# SPDX-License-Identifier: MIT
"""Recording one run's scheduler events through tracefs: mounting it when
needed, a tracing instance of the recorder's own, markers, the buffers'
counts, trace-cmd's extract and report, and where the program's lock lies.
Root only; everything set here is undone here."""

import contextlib
import os
import signal
import subprocess
import threading
import time

from . import procfs, pty_run
from .errors import fail
from .trace_report import MARK

TRACEFS = "/sys/kernel/tracing"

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



class TraceUnavailable(Exception):
    """This machine or user cannot trace: no root, or no tracefs."""


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _read(path):
    with open(path) as f:
        return f.read()


@contextlib.contextmanager
def tracefs():
    """Makes tracefs available at TRACEFS for the block, mounting it if it is
    not, and unmounting it afterwards only if it was mounted here. Raises
    TraceUnavailable at once without root or without tracefs."""
    if os.geteuid() != 0:
        raise TraceUnavailable("needs root (tracefs and SCHED_FIFO)")
    mounted_here = False
    if not procfs.mounted(TRACEFS, "tracefs"):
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
    try:
        os.mkdir(path)  # fails if one of that name exists: it is not ours
    except OSError as error:
        fail(f"cannot make the tracing instance {path}: {error.strerror}")
    try:
        try:
            _write(os.path.join(path, "tracing_on"), "0")
            _write(os.path.join(path, "buffer_size_kb"), str(buffer_kb))
            _write(os.path.join(path, "options", "event-fork"), "1")
            _write(os.path.join(path, "set_event_pid"), str(pid))
            for event in EVENTS:
                if event in FILTERS:
                    _write(os.path.join(path, "events", event, "filter"), FILTERS[event])
                _write(os.path.join(path, "events", event, "enable"), "1")
        except OSError as error:
            fail(f"cannot set up the tracing instance: {error.filename}: {error.strerror}")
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


# The program's lock and semaphores lie in its object `modes` (src/main.cpp),
# found by name in the symbol table: a stripped binary has no such symbol,
# and the trace cannot then tell the lock and the semaphores from other
# futexes.
MODES_SYMBOL = "modes"


def symbol_in(nm_text, name):
    """(offset, size) of the defined symbol `name` in `nm -S` output, or None."""
    symbol = None
    for line in nm_text.splitlines():
        words = line.split()
        if len(words) == 4 and words[3] == name:
            symbol = (int(words[0], 16), int(words[1], 16))
    return symbol


def modes_symbol(program):
    """(offset, size) of the `modes` object in `program`'s symbol table
    (nm -S), or None when the binary has no such symbol."""
    done = subprocess.run(["nm", "-S", program], capture_output=True, text=True)
    return symbol_in(done.stdout, MODES_SYMBOL)


def modes_range(program, pid):
    """(start, end) addresses of the program's `modes` object in process
    `pid`, from its symbol table and the place the executable is mapped at;
    None if either cannot be read."""
    symbol = modes_symbol(program)
    base = procfs.mapping_base(pid, program) if symbol is not None else None
    if base is None:
        return None
    return base + symbol[0], base + symbol[0] + symbol[1]


def program_threads(facts, pid, timeout_s=2.0):
    """{tid: name} of the process once its main thread, its tasks and its
    manager exist and have named themselves (by the program's `facts`),
    waiting up to `timeout_s`."""
    wanted = {*facts.task_threads, facts.manager_thread}
    deadline = time.monotonic() + timeout_s
    names = {}
    while time.monotonic() < deadline:
        names = procfs.thread_names(pid)
        if wanted <= set(names.values()):
            break
        time.sleep(0.005)
    return names


def start_hold(path, pid, start_ns, at_s, hold_s):
    """A thread that stops process `pid` with SIGSTOP at `at_s` seconds after
    `start_ns` (CLOCK_REALTIME) and continues it `hold_s` later, with a marker
    at each. The continue is sent whatever happens in between."""
    def hold():
        time.sleep(max(0.0, start_ns / 1e9 + at_s - pty_run.now_ns() / 1e9))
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
