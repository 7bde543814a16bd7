# SPDX-License-Identifier: MIT
"""The bench's mirror of the program's facts (benchlib) against the real
executable: its lines, which tasks run in each mode, its threads' names,
periods and priorities. Run by CTest with the paths of the executable and of
the lateness probe, which shows the requested times of every sleep; exits 77
(a skip) when a check needs the right to SCHED_FIFO and the machine lacks
it. RTMODES_TEST_SLACK (a factor, default 1) widens every tolerance."""

import os
import statistics
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

PROGRAM, PROBE = sys.argv[1], sys.argv[2]
SLACK = float(os.environ.get("RTMODES_TEST_SLACK") or 1)
SKIPPED = 77

POLL_S = benchlib.MANAGER_PERIOD_US / 1e6
LONGEST_S = max(benchlib.TASK_PERIOD_US) / 1e6
MARGIN_S = 0.15 * SLACK
# After a change, every task that stops has passed its next activation.
SETTLE_S = POLL_S + LONGEST_S + MARGIN_S
# Long enough for every running task to print at least once.
WINDOW_S = LONGEST_S + MARGIN_S
# The run: to the other mode, back, quit; each mode held for a settle and a window.
AWAY = 1 - benchlib.START_MODE
AWAY_AT = 0.5 * SLACK
BACK_AT = AWAY_AT + SETTLE_S + WINDOW_S
QUIT_AT = BACK_AT + SETTLE_S + WINDOW_S
SAMPLE_BEFORE_S = 0.3 * SLACK  # threads named, priorities set
SAMPLE_AFTER_S = POLL_S + 0.2 * SLACK  # the manager's drop applied


def threads(pid):
    """{tid: (name, policy, static priority)} of the process's threads."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            found[int(tid)] = (name, os.sched_getscheduler(int(tid)),
                               os.sched_getparam(int(tid)).sched_priority)
        except OSError:
            pass  # a thread that ended meanwhile
    return found


def can_take_fifo():
    """Whether a process started here may take SCHED_FIFO at the manager's
    priority, the highest the program asks for."""
    probe = (f"import os; os.sched_setscheduler(0, os.SCHED_FIFO, "
             f"os.sched_param({benchlib.MANAGER_PRIORITY}))")
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


class TheMirrorMatchesTheProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.samples = {}
        keys = [(AWAY_AT, benchlib.KEY_OF_MODE[AWAY]),
                (BACK_AT, benchlib.KEY_OF_MODE[benchlib.START_MODE]),
                (QUIT_AT, benchlib.QUIT_KEY)]
        actions = [(SAMPLE_BEFORE_S, lambda pid: cls.samples.update(before=threads(pid))),
                   (AWAY_AT + SAMPLE_AFTER_S, lambda pid: cls.samples.update(after=threads(pid)))]
        with tempfile.TemporaryDirectory(prefix="rtmodes-facts-") as scratch:
            out = os.path.join(scratch, "probe.txt")
            env = benchlib.probe_env(out, 10000, probe=PROBE, program=PROGRAM)
            cls.outcome = benchlib.run_under_pty(keys, env=env, program=PROGRAM, actions=actions,
                                                 on_start=lambda pid: cls.samples.update(pid=pid))
            cls.probe = benchlib.parse_probe(out) if os.path.exists(out) else None
        cls.keys = {key: ns for ns, key in cls.outcome["keys"]}

    def seconds(self, ns):
        return (ns - self.outcome["start_ns"]) / 1e9

    def lines(self, since_s, until_s):
        return [(self.seconds(ns), task) for ns, task, _ in benchlib.task_lines(self.outcome["lines"])
                if since_s <= self.seconds(ns) < until_s]

    def test_quits_with_status_0(self):
        self.assertEqual(self.outcome["status"], 0)

    def test_every_line_is_a_task_line_with_its_period(self):
        for _, text in self.outcome["lines"]:
            with self.subTest(line=text):
                parsed = benchlib.parse_task_line(text)
                self.assertIsNotNone(parsed, "not in LINE_FORMAT")
                task, period_us = parsed
                self.assertLess(task, benchlib.NUM_TASKS)
                self.assertEqual(period_us, benchlib.TASK_PERIOD_US[task])

    def test_the_tasks_that_print_in_each_mode(self):
        away_s = self.seconds(self.keys[benchlib.KEY_OF_MODE[AWAY]])
        back_s = self.seconds(self.keys[benchlib.KEY_OF_MODE[benchlib.START_MODE]])
        quit_s = self.seconds(self.keys[benchlib.QUIT_KEY])
        # (name, mode, window)
        cases = [("from the start", benchlib.START_MODE, (0, away_s)),
                 ("after the change", AWAY, (away_s + SETTLE_S, back_s)),
                 ("after the change back", benchlib.START_MODE, (back_s + SETTLE_S, quit_s))]
        for name, mode, (since, until) in cases:
            with self.subTest(name, mode=mode, since=since, until=until):
                printed = sorted({task for _, task in self.lines(since, until)})
                self.assertEqual(printed, list(benchlib.tasks_active_in(mode)))

    def test_a_change_wakes_its_tasks_within_a_poll(self):
        mode = benchlib.START_MODE
        for key_ns, key in self.outcome["keys"]:
            if key not in benchlib.MODE_OF_KEY:
                continue
            new_mode = benchlib.MODE_OF_KEY[key]
            for task in benchlib.tasks_woken_by(mode, new_mode):
                with self.subTest(key=key, task=task):
                    after = [s for s, t in self.lines(self.seconds(key_ns), float("inf"))
                             if t == task]
                    self.assertTrue(after, "no line after the change")
                    self.assertLessEqual(after[0] - self.seconds(key_ns), POLL_S + MARGIN_S)
            mode = new_mode

    def test_lines_come_at_the_tasks_periods(self):
        marks = [0] + [self.seconds(self.keys[benchlib.KEY_OF_MODE[m]])
                       for m in (AWAY, benchlib.START_MODE)] + [float("inf")]
        modes = [benchlib.START_MODE, AWAY, benchlib.START_MODE]
        for task in range(benchlib.NUM_TASKS):
            # Stretches of the run in which the task keeps one grid: the
            # modes in which it runs, one after the other.
            stretches = []
            for (since, until), mode in zip(zip(marks, marks[1:]), modes):
                if not benchlib.MODE_TABLE[task][mode]:
                    continue
                if stretches and stretches[-1][1] == since:
                    since = stretches.pop()[0]
                stretches.append((since, until))
            steps = []
            for since, until in stretches:
                stamps = [s for s, t in self.lines(since, until) if t == task]
                steps += [b - a for a, b in zip(stamps, stamps[1:])]
            with self.subTest(task=task):
                self.assertTrue(steps, "fewer than two lines in a row")
                period = benchlib.TASK_PERIOD_US[task] / 1e6
                self.assertAlmostEqual(statistics.median(steps), period,
                                       delta=0.1 * period * SLACK)

    def test_every_sleep_is_on_its_threads_grid(self):
        self.assertIsNotNone(self.probe, "the probe wrote no file")
        _, names, records = self.probe
        by_name = {}
        for record in records:
            by_name.setdefault(names.get(record["tid"]), []).append(record)
        # The tasks' and the manager's grids, at the tables' periods; a
        # task's resume starts a new grid.
        threads = [benchlib.task_thread(t) for t in range(benchlib.NUM_TASKS)]
        threads.append(benchlib.MANAGER_THREAD)
        tids = {name: tid for tid, name in names.items()}
        for name in threads:
            with self.subTest(thread=name):
                events = by_name.get(name, [])
                sleeps = [e for e in events if e["kind"] == "sleep"]
                self.assertGreaterEqual(len(sleeps), 2, "fewer than two sleeps")
                period = benchlib.thread_periods_ns(names, {tids[name]: sleeps})[tids[name]]
                deviations, _ = benchlib.grid_deviations(events, period)
                self.assertEqual(deviations, 0, f"steps off a grid of {period} ns")

    def test_thread_names(self):
        names = [name for tid, (name, _, _) in self.samples["before"].items()
                 if tid != self.samples["pid"]]
        expected = [benchlib.task_thread(t) for t in range(benchlib.NUM_TASKS)]
        expected.append(benchlib.MANAGER_THREAD)
        named = sorted(name for name in names if name in expected)
        self.assertEqual(named, sorted(expected), f"threads: {names}")

    def test_priorities(self):
        if not can_take_fifo():
            self.skipTest("no right to SCHED_FIFO here, so the program runs without it")
        pid = self.samples["pid"]
        by_name = {}
        for moment in ("before", "after"):
            for tid, (name, policy, priority) in self.samples[moment].items():
                by_name[(moment, "main" if tid == pid else name)] = (policy, priority)
        fifo = os.SCHED_FIFO
        # (moment, thread, expected (policy, priority))
        cases = [("before", benchlib.task_thread(t), (fifo, benchlib.TASK_PRIORITY[t]))
                 for t in range(benchlib.NUM_TASKS)]
        cases += [("before", benchlib.MANAGER_THREAD, (fifo, benchlib.MANAGER_PRIORITY)),
                  ("after", benchlib.MANAGER_THREAD,
                   (fifo, benchlib.MANAGER_PRIORITY_AFTER_CHANGE)),
                  ("before", "main", (os.SCHED_OTHER, 0)), ("after", "main", (os.SCHED_OTHER, 0))]
        for moment, name, expected in cases:
            with self.subTest(moment=moment, thread=name):
                self.assertEqual(by_name.get((moment, name)), expected)


if __name__ == "__main__":
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)
