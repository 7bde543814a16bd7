# SPDX-License-Identifier: MIT
"""What bench/latency and bench/timeline share: packages, the build, and a
run of rtmodes under a pseudo-terminal with scripted keys."""

import os
import select
import shutil
import subprocess
import sys
import termios
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(REPO, "build", "release")
PROGRAM = os.path.join(BUILD_DIR, "rtmodes")
PROBE = os.path.join(BUILD_DIR, "librtmodes_probe.so")

# The reader outranks every task (20..15) and the manager (21), so a line is
# timestamped when it is written, not when the tasks let the reader run.
READER_PRIORITY = 30

# Fields of /proc/<pid>/task/<tid>/stat, counted from the one after the
# thread's name (see stat_fields): the CPU it last ran on, and its policy.
STAT_PROCESSOR = 36
STAT_POLICY = 38

# How long "q" may take to end the program before the run counts as failed.
QUIT_GRACE_S = 5.0

# The program's mode table: which tasks a change into each mode wakes.
WOKEN_BY_KEY = {"b": (2, 4), "a": (1, 3)}
MODE_OF_KEY = {"a": 0, "b": 1}


def fail(message):
    print(f"{os.path.basename(sys.argv[0])}: {message}", file=sys.stderr)
    sys.exit(1)


def ensure_packages(missing):
    """Installs, with apt-get, each Debian package in `missing` (a list of
    names); exits with a hint when that is not possible."""
    if not missing:
        return
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        fail(f"missing packages; install them with: sudo apt-get install {' '.join(missing)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    log = os.path.join(REPO, "build", "bench-apt.log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    with open(log, "w") as out:
        steps = [["apt-get", "update", "-q"], ["apt-get", "install", "-y", "-q", *missing]]
        for step in steps:
            if subprocess.run(step, stdout=out, stderr=subprocess.STDOUT, env=env).returncode:
                fail(f"'{' '.join(step)}' failed; see {log}")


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


def probe_env(out_path, records):
    """The environment that loads the probe into rtmodes, with room for
    `records` records, written to `out_path`."""
    return dict(os.environ, LD_PRELOAD=PROBE, RTMODES_PROBE_OUT=out_path,
                RTMODES_PROBE_RECORDS=str(int(records)))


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
        if len(key) != 1:
            fail(f"bad key item '{item}': expected SECONDS:KEY")
        keys.append((float(when), key))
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


def run_under_pty(keys, env=None, before_key=None, on_start=None):
    """Runs rtmodes with a pty as its terminal; writes each key of `keys`
    ([(seconds, key)] from the start, the last one "q") followed by Enter, and
    timestamps each output line when it arrives; calls `on_start(pid)` once the
    program is started and `before_key(key, pid)` just before each key. The program is killed, by its PID, if the run fails.
    Result: dict with start_ns, lines [(ns, text)], keys [(ns, key)] and
    status (the exit status; negative: killed by that signal)."""
    master, slave = _open_quiet_pty()
    start_ns = now_ns()
    child = subprocess.Popen([PROGRAM], stdin=slave, stdout=slave, stderr=slave,
                             env=env, start_new_session=True)
    os.close(slave)
    try:
        if on_start is not None:
            on_start(child.pid)
        lines, written = _drive(master, child.pid, start_ns, keys, before_key)
    except BaseException:
        child.kill()
        child.wait()
        raise
    finally:
        os.close(master)
    status = child.wait()
    return {"start_ns": start_ns, "lines": lines, "keys": written, "status": status}


def _drive(master, pid, start_ns, keys, before_key):
    """Writes the keys on time and collects the lines until the terminal
    closes. Result: (lines, keys as written)."""
    lines, written, pending = [], [], b""
    schedule = list(keys)
    quit_deadline = None
    while True:
        if schedule and now_ns() >= start_ns + int(schedule[0][0] * 1e9):
            _, key = schedule.pop(0)
            if before_key is not None:
                before_key(key, pid)
            written.append((now_ns(), key))
            os.write(master, (key + "\n").encode())
            if key == "q":
                quit_deadline = time.monotonic() + QUIT_GRACE_S
        if quit_deadline is not None and time.monotonic() > quit_deadline:
            fail("rtmodes did not end within 5 s of 'q'")
        wait_s = 0.5
        if schedule:
            wait_s = max(0.0, min(wait_s, start_ns / 1e9 + schedule[0][0] - now_ns() / 1e9))
        ready, _, _ = select.select([master], [], [], wait_s)
        if not ready:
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


def thread_cpu(pid, name, timeout_s=1.0):
    """The CPU that the thread of `pid` named `name` last ran on, waiting up
    to `timeout_s` for the thread to exist and name itself; None if it never
    does."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() != name:
                        continue
                return int(stat_fields(pid, tid)[STAT_PROCESSOR])
        except (OSError, ValueError, IndexError):
            pass  # a thread still starting, or the process gone
        time.sleep(0.01)
    return None


def task_lines(lines):
    """[(ns, text)] -> [(ns, task id, period us)] for the task lines only."""
    parsed = []
    for stamp, text in lines:
        words = text.split()
        if len(words) == 5 and words[0] == "Task" and words[1].endswith(":"):
            parsed.append((stamp, int(words[1][:-1]), int(words[4])))
    return parsed


def first_lines_after_keys(keys, tasks):
    """For each mode key: [(key ns, key, task id, ns of its first line after
    the key or None)] for every task that the change wakes."""
    found = []
    for key_ns, key in keys:
        for task in WOKEN_BY_KEY.get(key, ()):
            after = [stamp for stamp, tid, _ in tasks if tid == task and stamp >= key_ns]
            found.append((key_ns, key, task, after[0] if after else None))
    return found
