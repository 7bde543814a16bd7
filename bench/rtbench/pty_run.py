# SPDX-License-Identifier: MIT
"""A run of the program under a pseudo-terminal with scripted keys, each
output line timestamped when it arrives."""

import ctypes
import os
import select
import signal
import subprocess
import termios
import time

from . import emulator, facts
from .build import PROGRAM
from .errors import fail

# How long "q" may take to end the program before the run counts as failed.
QUIT_GRACE_S = 5.0


_LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """In the child, before the program starts: SIGKILL when this process
    ends, however it ends. The program outlives the end of its input, so a
    tool killed before it could type "q" would leave it running for good."""
    _LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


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

def run_under_pty(keys, env=None, before_key=None, on_start=None, program=PROGRAM, actions=(),
                  cwd=None):
    """Runs `program` with a pty as its terminal and its stderr to a pipe;
    writes each key of `keys` ([(seconds, key)] from the start, the last one
    "q") followed by Enter, and timestamps each output line when it arrives;
    calls `on_start(pid)` once the program is started, `before_key(key, pid)`
    just before each key, and each `fn(pid)` of `actions` ([(seconds, fn)])
    at its time. It runs in the folder `cwd` (None: this process's own).
    The program is killed, by its PID, if the run fails.
    Result: dict with start_ns, lines [(ns, text)], keys [(ns, key)] and
    status (the exit status; negative: killed by that signal). Raises
    BenchError if the program wrote anything on its stderr, which it never
    does when all is well."""
    master, slave = _open_quiet_pty()
    start_ns = now_ns()
    argv, env = emulator.emulated([program], env)
    child = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                             env=env, cwd=cwd, start_new_session=True,
                             preexec_fn=_die_with_parent)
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
            if what == facts.QUIT_KEY:
                quit_deadline = time.monotonic() + QUIT_GRACE_S
        if quit_deadline is not None and time.monotonic() > quit_deadline:
            fail(f"the program did not end within {QUIT_GRACE_S:g} s of '{facts.QUIT_KEY}'")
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
