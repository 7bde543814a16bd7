# SPDX-License-Identifier: MIT
"""The bench library's pure layers (facts, statistics, probe records,
cyclictest, results, the per-CPU standing of the latency tool's task 0) on
records made up here, the pty driver on a stand-in program, and the stop
of a tool that lacks a package. Run by CTest."""

import contextlib
import dataclasses
import shutil
import subprocess
import io
import json
import math
import os
import signal
import stat
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH)
from rtbench import cyclictest, errors, facts, loads, probe_records, pty_run, results, stats  # noqa: E402
from rtbench import build, emulator, key_scripts, procfs, tracefs  # noqa: E402

# The facts of the build under test, from the file that CTest names
# (RTMODES_FACTS_JSON): whatever the program's line and task set are, the
# tests below take them from here.
LIVE = facts.read_facts(build.facts_path())

MS = 1_000_000  # ns

# Facts of the tests' own: six tasks and a mode table in which the first
# and the last rows go from 0 to 1 and other rows from 1 to 0, so that no
# rule can lean on the program's table (in which tasks 0 and 5 always run),
# nor on its number of tasks; and names and a line of their own.
OWN_TABLE = (
    (0, 1),
    (1, 1),
    (1, 0),
    (0, 0),
    (1, 0),
    (0, 1),
)
OWN_FACTS = {
    "tasks": [{"id": i, "period_us": 10000 * (i + 1), "priority": 30 - i, "modes": list(row),
               "thread": f"t-{i}", "period_text": f"{10 * (i + 1)} ms"}
              for i, row in enumerate(OWN_TABLE)],
    "mode_count": 2, "start_mode": 0,
    "manager": {"period_us": 5000, "priority": 31, "priority_after_change": 2, "thread": "boss"},
    "task_thread_prefix": "t-", "line_format": "[{task}] every {period_us}",
    "highest_priority": 31, "lowest_task_priority": 25,
    "changes": [{"from": 0, "to": 1, "wakes": [0, 5], "silences": [2, 4]},
                {"from": 1, "to": 0, "wakes": [2, 4], "silences": [0, 5]}],
}
OWN = facts.facts_of(OWN_FACTS)


def sleep(wanted_ms, late_ms=0.05):
    return {"kind": "sleep", "wanted": int(wanted_ms * MS), "woke": int((wanted_ms + late_ms) * MS)}


def resume(woke_ms):
    return {"kind": "resume", "wanted": int((woke_ms - 3) * MS), "woke": int(woke_ms * MS)}


def suspend(at_ms):
    return {"kind": "suspend", "wanted": int(at_ms * MS), "woke": int(at_ms * MS)}


class Percentile(unittest.TestCase):
    def test_nearest_rank(self):
        # (values, fraction, expected): the smallest value with at least that
        # fraction of the values at or below it.
        cases = [
            ([5], 0.5, 5),
            ([5], 0.99, 5),
            ([1, 2, 3, 4], 0.5, 2),
            ([1, 2, 3, 4], 0.51, 3),
            ([4, 1, 3, 2], 0.5, 2),
            ([10, 20, 30], 0.5, 20),
            ([7, 7, 7, 1], 0.25, 1),
            ([7, 7, 7, 1], 0.26, 7),
            (list(range(1, 101)), 0.99, 99),
            (list(range(1, 101)), 0.995, 100),
            (list(range(1, 101)), 1.0, 100),
            (list(range(1, 101)), 0.001, 1),
            (list(range(100, 0, -1)), 0.5, 50),
        ]
        for values, fraction, expected in cases:
            with self.subTest(n=len(values), fraction=fraction):
                self.assertEqual(stats.percentile(values, fraction), expected)

    def test_p99_of_every_length_up_to_a_long_run(self):
        # The rank ceil(n * 0.99) in integers, against floating point.
        for n in range(1, 2001):
            with self.subTest(n=n):
                self.assertEqual(stats.percentile(range(1, n + 1), 0.99), -(-n * 99 // 100))

    def test_summary_is_in_microseconds(self):
        self.assertEqual(stats.summary_us([3000, 1000, 2000]),
                         {"n": 3, "p50": 2.0, "p99": 3.0, "max": 3.0})
        empty = stats.summary_us([])
        self.assertEqual(empty["n"], 0)
        self.assertTrue(all(math.isnan(empty[q]) for q in ("p50", "p99", "max")))


class GridDeviations(unittest.TestCase):
    def test_steps_off_the_period_and_resumes(self):
        # (name, records of one thread in order, expected (deviations, resumes));
        # period 100 ms, and every sleep wakes a little late.
        cases = [
            ("none", [], (0, 0)),
            ("on the grid", [sleep(0), sleep(100), sleep(200), sleep(300)], (0, 0)),
            ("late wake-ups do not move the grid",
             [sleep(0, 40), sleep(100, 90), sleep(200, 1), sleep(300)], (0, 0)),
            ("one step long, then on the period again",
             [sleep(0), sleep(100), sleep(250), sleep(350)], (1, 0)),
            ("one step short", [sleep(0), sleep(99.999), sleep(199.999)], (1, 0)),
            ("a resume starts a new grid",
             [sleep(0), sleep(100), suspend(100), resume(1234), sleep(1334), sleep(1434)],
             (0, 1)),
            ("a step off the new grid still counts",
             [sleep(0), resume(1234), sleep(1334), sleep(1400)], (1, 1)),
            ("a suspension alone does not", [sleep(0), suspend(50), sleep(150)], (1, 0)),
            ("a task that starts suspended has no step to forgive",
             [suspend(0), resume(777), sleep(877), sleep(977)], (0, 0)),
        ]
        for name, records, expected in cases:
            with self.subTest(name):
                self.assertEqual(probe_records.grid_deviations(records, 100 * MS), expected)

    def test_periods_come_from_the_tables_by_thread_name(self):
        # Records that step by 7 ms: only the unknown thread takes its period
        # from them; the program's threads keep the tables' periods, so that
        # the grid check can fail.
        steps = [sleep(7 * i) for i in range(5)]
        for given in (LIVE, OWN):
            with self.subTest(thread=given.task_thread(3)):
                names = {101: given.task_thread(3), 102: given.manager_thread, 103: "other"}
                periods = probe_records.thread_periods_ns(given, names,
                                                          {101: steps, 102: steps, 103: steps})
                self.assertEqual(periods, {101: given.task_period_us[3] * 1000,
                                           102: given.manager_period_us * 1000, 103: 7 * MS})


def other_words(line_format):
    """`line_format` with the case of its own words turned, the fields kept."""
    marked = line_format.replace("{task}", "\0").replace("{period_us}", "\1").swapcase()
    return marked.replace("\0", "{task}").replace("\1", "{period_us}")


class Lines(unittest.TestCase):
    def test_task_lines(self):
        # The line as the build's facts state it, and as another set of
        # facts does: no text of the program's is built in here.
        for given in (LIVE, OWN):
            def line(task, period, line_format=given.line_format):
                return line_format.format(task=task, period_us=period)
            # (text, expected (task, period µs) or None)
            cases = [
                (given.task_line(3), (3, given.task_period_us[3])),
                (line(12, 5), (12, 5)),
                (line(3, 400000) + " ", None),
                ("x" + line(3, 400000), None),
                (line(3, ""), None),
                (line("x", 400000), None),
                (line(3, 400000, other_words(given.line_format)), None),
                (line(3, 400000).replace(" ", "", 1), None),
                ("", None),
            ]
            for text, expected in cases:
                with self.subTest(text=text):
                    found = probe_records.task_lines(given, [(42, text)])
                    self.assertEqual(found, [] if expected is None else [(42, *expected)])

    def test_order_and_stamps_are_kept(self):
        lines = [(1, LIVE.task_line(0)), (2, "noise"), (3, LIVE.task_line(5)),
                 (4, LIVE.task_line(0))]
        self.assertEqual([(stamp, task) for stamp, task, _ in
                          probe_records.task_lines(LIVE, lines)], [(1, 0), (3, 5), (4, 0)])

    def test_line_pattern_reads_what_task_line_writes(self):
        for given in (LIVE, OWN):
            for task in range(given.num_tasks):
                with self.subTest(task=task, line=given.line_format):
                    self.assertEqual(given.parse_task_line(given.task_line(task)),
                                     (task, given.task_period_us[task]))

    def test_thread_names(self):
        for given in (LIVE, OWN):
            cases = [(given.task_thread(0), 0), (given.task_thread(5), 5),
                     (given.manager_thread, None), (given.task_thread(1) + "x", None),
                     ("", None)]
            for name, expected in cases:
                with self.subTest(name=name):
                    self.assertEqual(given.task_of_thread(name), expected)


class ModeChanges(unittest.TestCase):
    def test_woken_and_silenced_are_taken_as_written(self):
        # (old mode, new mode, woken, silenced)
        cases = [(0, 1, (0, 5), (2, 4)), (1, 0, (2, 4), (0, 5)), (0, 0, (), ()),
                 (1, 1, (), ())]
        for old, new, woken, silenced in cases:
            with self.subTest(old=old, new=new):
                self.assertEqual(OWN.tasks_woken_by(old, new), woken)
                self.assertEqual(OWN.tasks_silenced_by(old, new), silenced)

    def test_first_lines_after_keys(self):
        to_1, to_0 = facts.KEY_OF_MODE[1], facts.KEY_OF_MODE[0]
        tasks = [(5, 0, 1), (12, 0, 1), (13, 5, 1), (15, 0, 1), (31, 2, 1), (33, 4, 1),
                 (40, 2, 1)]
        # (name, keys, expected [(key ns, key, task, first line ns or None)])
        cases = [
            ("a change wakes the entering tasks; a line before the key is not theirs",
             [(10, to_1)], [(10, to_1, 0, 12), (10, to_1, 5, 13)]),
            ("and back", [(10, to_1), (30, to_0)],
             [(10, to_1, 0, 12), (10, to_1, 5, 13), (30, to_0, 2, 31), (30, to_0, 4, 33)]),
            ("the mode in force asked again wakes nobody", [(10, to_0)], []),
            ("a repeated key wakes nobody the second time", [(10, to_1), (11, to_1)],
             [(10, to_1, 0, 12), (10, to_1, 5, 13)]),
            ("other keys change nothing", [(10, "x"), (11, facts.QUIT_KEY)], []),
            ("woken tasks with no line after the key", [(36, to_1), (37, to_0)],
             [(36, to_1, 0, None), (36, to_1, 5, None), (37, to_0, 2, 40),
              (37, to_0, 4, None)]),
        ]
        for name, keys, expected in cases:
            with self.subTest(name):
                self.assertEqual(probe_records.first_lines_after_keys(OWN, keys, tasks), expected)

    def test_mode_change_delays_take_the_poll_before_the_resume(self):
        to_1 = facts.KEY_OF_MODE[1]
        key = 1000 * MS
        # The manager polls at 990 (before the key), 1010 (before the console
        # stored the request) and 1040 (the one that applies it), 1090 after.
        polls = [sleep(t, 0) for t in (990, 1010, 1040, 1090)]
        by_tid = {1: polls,
                  2: [sleep(900), suspend(900), resume(1041), sleep(1141)],
                  3: [suspend(0), resume(1042)]}
        tasks = [(1050 * MS, 0, 1), (1060 * MS, 5, 1)]
        names = {1: OWN.manager_thread, 2: OWN.task_thread(0), 3: OWN.task_thread(5)}
        delays = probe_records.mode_change_delays(OWN, [(key, to_1)], tasks, by_tid, names)
        self.assertEqual(len(delays), 2)
        for (got_key, task, line_ms, poll_ms), (want_task, want_line) in zip(
                delays, [(0, 50), (5, 60)]):
            with self.subTest(task=want_task):
                self.assertEqual((got_key, task), (to_1, want_task))
                self.assertAlmostEqual(line_ms, want_line)
                self.assertAlmostEqual(poll_ms, 40)
        # Without the task's resume, or without its line, that figure is
        # unknown, not made up.
        by_tid[3] = [suspend(0)]
        delays = probe_records.mode_change_delays(OWN, [(key, to_1)], tasks[:1], by_tid, names)
        self.assertEqual([(task, line, poll) for _, task, line, poll in delays][1],
                         (5, None, None))


class References(unittest.TestCase):
    def test_standing_among_references(self):
        # (value, references, expected position, expected ratio to the median)
        cases = [
            (30, [20, 30, 40], 0.5, 1.0),
            (20, [40, 20, 30], 0.0, 2 / 3),
            (40, [20, 30, 40], 1.0, 4 / 3),
            (10, [20, 30, 40], -0.5, 1 / 3),
            (50, [20, 30, 40], 1.5, 5 / 3),
            (30, [20, 30, 40, 50], 1 / 3, 30 / 35),
            (30, [20, 30, 70], 0.2, 1.0),
            (30, [25, 25], math.nan, 1.2),
            (3, [0, 0, 0], math.nan, math.nan),
        ]
        for value, references, position, ratio in cases:
            with self.subTest(value=value, references=references):
                got = stats.standing(value, references)
                self.assertEqual((got["low"], got["high"]), (min(references), max(references)))
                for field, want in (("position", position), ("ratio", ratio)):
                    if math.isnan(want):
                        self.assertTrue(math.isnan(got[field]), field)
                    else:
                        self.assertAlmostEqual(got[field], want, msg=field)

    def test_cyclictest_samples(self):
        text = ("# /dev/cpu_dma_latency set to 0us\n"
                "policy: fifo: loadavg: 0.10 0.20 0.30 1/200 300\n"
                "Thread 0 using cpu 7.\n"
                "       0:       1:   48123\n"
                "       0:       2:      99\n"
                "T: 0 (15869) P:20 I:100000 C:      2 Min:     99 Act:   99 Avg:  24111 Max:  48123\n")
        self.assertEqual(cyclictest.parse_cyclictest(text), [48123, 99])

# The facts that the recorded traces (data/) were made with: a task set
# that no change of the program's alters.
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
with open(os.path.join(DATA, "pi", "program_facts.json")) as _file:
    RECORDED_FACTS = json.load(_file)
RECORDED = facts.facts_of(RECORDED_FACTS)


def changed_facts(change):
    """RECORDED_FACTS with one change of the kind users make to the task
    set, with what follows from it written out here as the build's writer
    would: tasks 4 and 5's rows of the mode table swapped, a seventh task,
    or another poll period."""
    data = json.loads(json.dumps(RECORDED_FACTS))
    tasks = data["tasks"]
    if change == "rows 4 and 5 swapped":
        tasks[4]["modes"], tasks[5]["modes"] = tasks[5]["modes"], tasks[4]["modes"]
        data["changes"] = [{"from": 0, "to": 1, "wakes": [2, 5], "silences": [1, 3]},
                           {"from": 1, "to": 0, "wakes": [1, 3], "silences": [2, 5]}]
    elif change == "a seventh task":
        tasks.append({"id": 6, "period_us": 700000, "priority": 14, "modes": [0, 1],
                      "thread": "task6", "period_text": "700 ms"})
        data["lowest_task_priority"] = 14
        data["changes"] = [{"from": 0, "to": 1, "wakes": [2, 4, 6], "silences": [1, 3]},
                           {"from": 1, "to": 0, "wakes": [1, 3], "silences": [2, 4, 6]}]
    elif change.startswith("poll "):
        data["manager"]["period_us"] = int(change.split()[1]) * 1000
    return facts.facts_of(data)


CHANGES = ("as recorded", "rows 4 and 5 swapped", "a seventh task", "poll 20", "poll 30")


def every_task_in_both_modes(periods_us, poll_us, start=None):
    """Facts of a task set in which every task of `periods_us` runs in both
    modes (so a change wakes and silences nobody), priorities falling from
    20, on a poll of `poll_us`, the rest as RECORDED_FACTS (or `start`)."""
    data = json.loads(json.dumps(start or RECORDED_FACTS))
    data["tasks"] = [{"id": i, "period_us": p, "priority": 20 - i, "modes": [1, 1],
                      "thread": f"task{i}", "period_text": f"{p / 1000:g} ms"}
                     for i, p in enumerate(periods_us)]
    data["manager"]["period_us"] = poll_us
    data["lowest_task_priority"] = 21 - len(periods_us)
    data["changes"] = [{"from": 0, "to": 1, "wakes": [], "silences": []},
                       {"from": 1, "to": 0, "wakes": [], "silences": []}]
    return data


class KeyScripts(unittest.TestCase):
    def test_reading(self):
        self.assertEqual(key_scripts.parse_keys("5:a, 2.05:b ,8:q"),
                         [(2.05, "b"), (5.0, "a"), (8.0, "q")])
        for bad in ("2:bb", "2", "x:b", ":b", "-1:b", "nan:b", "inf:q", ""):
            with self.subTest(bad=bad), self.assertRaises(errors.BenchError):
                key_scripts.parse_keys(bad)
        # (script, whether a run may take it: the quit key last, and once)
        cases = [("1:b,2:q", True), ("2:q", True), ("1:b", False), ("1:q,2:b", False),
                 ("1:q,2:q", False), ("1:b,2:q,3:a", False)]
        for text, good in cases:
            with self.subTest(text=text):
                if good:
                    self.assertEqual(key_scripts.parse_key_script(text)[-1][1], facts.QUIT_KEY)
                else:
                    with self.assertRaisesRegex(errors.BenchError, "must end with"):
                        key_scripts.parse_key_script(text)

    def test_writing_reads_back(self):
        keys = [(0.975, "b"), (2.0, "a"), (4.000001, "q")]
        self.assertEqual(key_scripts.script_text(keys), "0.975:b,2:a,4.000001:q")
        self.assertEqual(key_scripts.parse_keys(key_scripts.script_text(keys)), keys)

    def test_defaults_of_the_recorded_facts(self):
        self.assertEqual(key_scripts.script_text(key_scripts.timeline_default(RECORDED)),
                         "2.025:b,5.225:a,8.025:q")
        self.assertEqual(key_scripts.script_text(key_scripts.trace_default(RECORDED)),
                         "0.975:b,2.475:a,4.475:q")

    def test_defaults_follow_the_facts(self):
        for change in CHANGES:
            given = changed_facts(change)
            with self.subTest(change=change):
                poll_us = given.manager_period_us
                activations_us = math.gcd(*given.task_period_us)
                for name, keys in (("timeline", key_scripts.timeline_default(given)),
                                   ("sched-trace", key_scripts.trace_default(given))):
                    self.assertEqual([k for _, k in keys], ["b", "a", "q"], name)
                    polls = [round(t * 1e6 / poll_us + 0.5) for t, _ in keys[:2]]
                    for (t, _), poll in zip(keys, polls):
                        # Half a poll before the poll that applies it.
                        self.assertEqual(round(t * 1e6), poll * poll_us - poll_us // 2, name)
                    if name == "timeline":
                        for poll in polls:
                            self.assertNotEqual(poll * poll_us % activations_us, 0, name)
                woken = given.tasks_woken_by(0, 1)
                highest = max(woken, key=lambda t: given.task_priority[t])
                gap_us = (polls[1] - polls[0]) * poll_us
                self.assertEqual(gap_us % given.task_period_us[highest], 0)
                self.assertLessEqual(gap_us, key_scripts.TRACE_MAX_GAP_S * 1e6)

    def test_a_key_half_a_poll_off_the_grid(self):
        for change in CHANGES:
            given = changed_facts(change)
            poll_us = given.manager_period_us
            for seconds in (0, 5 / 3, 10 / 3, 20, 2.0 + poll_us / 1e6):
                with self.subTest(change=change, seconds=seconds):
                    at_us = round(key_scripts.before_poll_after(given, seconds) * 1e6)
                    self.assertEqual(at_us % poll_us, poll_us // 2)
                    self.assertLessEqual(seconds * 1e6, at_us - poll_us // 2 + 1)
                    self.assertLess(at_us - seconds * 1e6, 1.5 * poll_us)

    def test_the_timeline_passes_over_polls_on_the_tasks_grid(self):
        # Near times whose next polls fall on multiples of 100 ms, where a
        # task of the recorded facts wakes: the keys move one poll on.
        with mock.patch.object(key_scripts, "TIMELINE_NEAR_S", (1.95, 5.15, 7.95)):
            self.assertEqual(key_scripts.script_text(key_scripts.timeline_default(RECORDED)),
                             "2.025:b,5.225:a,8.025:q")

    def test_the_gap_between_changes(self):
        # (periods of the woken tasks by priority, highest first; gap in ms)
        cases = [((300, 500), 1500), ((300, 500, 700), 1500), ((300,), 300),
                 ((700, 1100), 700), ((4000,), 4000), ((30,), 150)]
        for periods_ms, gap_ms in cases:
            given = facts.facts_of(every_task_in_both_modes([p * 1000 for p in periods_ms],
                                                            RECORDED.manager_period_us))
            with self.subTest(periods_ms=periods_ms):
                self.assertEqual(key_scripts.trace_gap_us(given, range(len(periods_ms))),
                                 gap_ms * 1000)


def without(data, path):
    """A copy of `data` with the key at `path` (keys and list indexes) removed."""
    copy = json.loads(json.dumps(data))
    holder = copy
    for step in path[:-1]:
        holder = holder[step]
    del holder[path[-1]]
    return copy


def follows_from_the_table(data):
    """What the bench takes as written that follows from the table in
    `data`, computed here on its own: {what: (as written, as it follows)}."""
    tasks = sorted(data["tasks"], key=lambda t: t["id"])
    found = {"lowest task priority": (data["lowest_task_priority"],
                                      min(t["priority"] for t in tasks)),
             "thread names": ([t["thread"] for t in tasks],
                              [f"{data['task_thread_prefix']}{t['id']}" for t in tasks])}
    for change in data["changes"]:
        old, new = change["from"], change["to"]
        found[f"tasks woken from {old} to {new}"] = (
            change["wakes"], [t["id"] for t in tasks if t["modes"][new] and not t["modes"][old]])
        found[f"tasks silenced from {old} to {new}"] = (
            change["silences"], [t["id"] for t in tasks if t["modes"][old] and not t["modes"][new]])
    return found


class Facts(unittest.TestCase):
    def write(self, text):
        scratch = tempfile.mkdtemp(prefix="bench-lib-test-")
        path = os.path.join(scratch, "facts.json")
        with open(path, "w") as f:
            f.write(text)
        self.addCleanup(lambda: (os.remove(path), os.rmdir(scratch)))
        return path

    def test_the_file_the_build_writes_is_read_whole(self):
        with open(build.facts_path()) as f:
            data = json.load(f)
        self.assertEqual(LIVE.num_tasks, len(data["tasks"]))
        self.assertEqual(LIVE.mode_table, tuple(tuple(t["modes"]) for t in data["tasks"]))
        self.assertEqual(LIVE.manager_priority_after_change,
                         data["manager"]["priority_after_change"])
        self.assertEqual(LIVE.parse_task_line(LIVE.task_line(2)), (2, LIVE.task_period_us[2]))

    def test_what_follows_from_the_table_agrees_with_it(self):
        # The build's file and each recording's: what the bench takes as
        # written must be what the table says, or its checks would judge
        # a run by facts that are not the program's.
        with open(build.facts_path()) as f:
            files = {"the build's": json.load(f)}
        for run in ("plain", "pi"):
            with open(os.path.join(DATA, run, "program_facts.json")) as f:
                files[run] = json.load(f)
        for name, data in files.items():
            for what, (written, follows) in follows_from_the_table(data).items():
                with self.subTest(file=name, what=what):
                    self.assertEqual(written, follows)

    def test_other_facts_are_taken_as_written(self):
        # Facts of the tests' own, read through a file as the tools read
        # the build's: nothing of the program's is built in.
        data = {"tasks": [{"id": 1, "period_us": 30, "priority": 7, "modes": [0, 1, 1],
                           "thread": "t-1", "period_text": "0.03 ms"},
                          {"id": 0, "period_us": 20, "priority": 9, "modes": [1, 0, 1],
                           "thread": "t-0", "period_text": "0.02 ms"}],
                "mode_count": 3, "start_mode": 2,
                "manager": {"period_us": 5, "priority": 11, "priority_after_change": 2,
                            "thread": "boss"},
                "task_thread_prefix": "t-", "line_format": "[{task}] every {period_us}",
                "highest_priority": 11, "lowest_task_priority": 7,
                "changes": [{"from": 0, "to": 1, "wakes": [1], "silences": [0]},
                            {"from": 0, "to": 2, "wakes": [1], "silences": []},
                            {"from": 1, "to": 0, "wakes": [0], "silences": [1]},
                            {"from": 1, "to": 2, "wakes": [0], "silences": []},
                            {"from": 2, "to": 0, "wakes": [], "silences": [1]},
                            {"from": 2, "to": 1, "wakes": [], "silences": [0]}]}
        given = facts.read_facts(self.write(json.dumps(data)))
        self.assertEqual((given.num_tasks, given.start_mode, given.task_period_us),
                         (2, 2, (20, 30)))
        self.assertEqual(given.mode_table, ((1, 0, 1), (0, 1, 1)))
        self.assertEqual((given.tasks_woken_by(1, 0), given.tasks_silenced_by(2, 1)),
                         ((0,), (0,)))
        self.assertEqual((given.task_thread(1), given.task_of_thread("t-1")), ("t-1", 1))
        self.assertEqual(given.period_texts, ("0.02 ms", "0.03 ms"))
        self.assertEqual(given.lowest_task_priority, 7)
        self.assertEqual(given.task_line(1), "[1] every 30")
        self.assertEqual(given.parse_task_line("[0] every 20"), (0, 20))
        self.assertEqual(given.manager_thread, "boss")
        self.assertEqual((given.grid_us, given.wake_ups_per_s), (5, 1e6 / 20 + 1e6 / 30 + 2e5))

    def test_two_sets_of_facts_never_meet(self):
        # Each is a value of its own, that nothing changes once it is read:
        # facts used for a recording cannot stay behind for the next one.
        before = (LIVE.num_tasks, LIVE.mode_table, LIVE.manager_thread, LIVE.task_line(0))
        other = facts.facts_of(OWN_FACTS)
        self.assertEqual(other.manager_thread, "boss")
        self.assertEqual((LIVE.num_tasks, LIVE.mode_table, LIVE.manager_thread,
                          LIVE.task_line(0)), before)
        with self.assertRaises(dataclasses.FrozenInstanceError):
            other.manager_thread = LIVE.manager_thread

    def test_the_grid_of_every_activation_and_poll(self):
        # (task periods µs, poll period µs, grid µs)
        cases = [((100000, 200000), 50000, 50000), ((100000, 300000), 20000, 20000),
                 ((100000, 150000), 40000, 10000), ((700000,), 50000, 50000)]
        for periods, poll, grid in cases:
            with self.subTest(periods=periods, poll=poll):
                given = facts.facts_of(every_task_in_both_modes(periods, poll, OWN_FACTS))
                self.assertEqual(given.grid_us, grid)

    def test_a_missing_or_foreign_file_says_what_to_do(self):
        # (file text or None for no file, words of the error)
        cases = [(None, "build first"), ("{}", "no key tasks"), ("not json", "not JSON"),
                 ("[]", "no key tasks"), ('{"tasks": {}}', "tasks is no list"),
                 ('{"tasks": [], "manager": {}}', "no key mode_count")]
        # Each key of the file the bench reads, taken out: the error names it.
        for path, words in [
                (("tasks", 0, "thread"), "no key tasks[0].thread"),
                (("tasks", 2, "period_text"), "no key tasks[2].period_text"),
                (("tasks", 1, "modes"), "no key tasks[1].modes"),
                (("manager", "thread"), "no key manager.thread"),
                (("manager", "priority_after_change"), "no key manager.priority_after_change"),
                (("line_format",), "no key line_format"),
                (("lowest_task_priority",), "no key lowest_task_priority"),
                (("changes",), "no key changes"),
                (("changes", 0, "silences"), "no key changes[0].silences"),
                (("changes", 1), "no change from mode 1 to mode 0"),
                (("start_mode",), "no key start_mode")]:
            cases.append((json.dumps(without(RECORDED_FACTS, path)), words))
        for text, words in cases:
            with self.subTest(text=text):
                path = self.write(text) if text is not None else "/nonexistent/facts.json"
                with self.assertRaises(errors.BenchError) as refused:
                    facts.read_facts(path)
                self.assertIn(words, str(refused.exception))


class Standing(unittest.TestCase):
    def test_each_wake_up_is_judged_on_its_own_cpu(self):
        def refs(*p50s):
            return [{"n": 10, "p50": p, "p99": 2 * p, "max": 3 * p} for p in p50s]
        us = 1000
        # Task 0 woke 3 times on CPU 1, where the references sit at 10..30
        # (median 20), once on CPU 4 (median 40), twice on CPU 7 (none).
        samples = {1: [20 * us, 20 * us, 20 * us], 4: [60 * us], 7: [5 * us, 5 * us]}
        found = stats.standing_by_cpu(samples, {1: refs(10, 20, 30), 4: refs(40, 40),
                                                9: refs(1)})
        self.assertEqual((found["covered"], found["total"]), (4, 6))
        self.assertAlmostEqual(found["ratio"], (3 * 1.0 + 1 * 1.5) / 4)
        # (cpu, wake-ups, value, position or None for no references)
        want = [(1, 3, 20, 0.5), (4, 1, 60, None), (7, 2, 5, None)]
        for row, (cpu, n, value, position) in zip(found["rows"], want):
            with self.subTest(cpu=cpu):
                self.assertEqual((row["cpu"], row["n"], row["value"]), (cpu, n, value))
                if cpu == 7:
                    self.assertIsNone(row["standing"])
                elif position is not None:
                    self.assertAlmostEqual(row["standing"]["position"], position)
        self.assertEqual(found["rows"][1]["standing"]["ratio"], 1.5)

    def test_nothing_covered(self):
        found = stats.standing_by_cpu({3: [1000]}, {0: [{"n": 1, "p50": 1.0}]})
        self.assertEqual((found["covered"], found["total"]), (0, 1))
        self.assertTrue(math.isnan(found["ratio"]))


class Results(unittest.TestCase):
    def test_a_tool_rewrites_its_own_section_only(self):
        one = results.section("bench/a", "bench/a --x", "figures 1\n", "D1", "c1", "M")
        two = results.section("bench/b", "bench/b", "figures 2", "D2", "c2", "M")
        again = results.section("bench/a", "bench/a", "figures 3", "D3", "c3", "M")
        text = results.replace_section("", "bench/a", one)
        self.assertTrue(text.startswith(results.HEADER))
        text = results.replace_section(text, "bench/b", two)
        text = results.replace_section(text + "\nkept by hand\n", "bench/a", again)
        self.assertNotIn("figures 1", text)
        self.assertEqual(text.count("<!-- begin bench/a -->"), 1)
        self.assertLess(text.index("figures 3"), text.index("figures 2"))
        self.assertIn("kept by hand", text)
        for field in ("- date: D2", "- commit: c2", "- machine: M", "- command: `bench/b`"):
            self.assertIn(field, text)

    def test_the_machine_line_names_what_matters(self):
        line = results.machine_line()
        for words in (" CPUs, Linux ", "preemption "):
            self.assertIn(words, line)

    def test_a_guest_is_named_and_an_emulated_one_disowns_its_latency(self):
        # (kernel command line, cpuinfo flags, words expected, words refused)
        cases = [
            ("console=ttyS0 rtmodes.guest=tcg", "fpu hypervisor", ["emulat", "not the kernel's"],
             []),
            ("console=ttyS0 rtmodes.guest=kvm", "fpu hypervisor", ["KVM"], ["emulat"]),
            ("root=/dev/sda1", "fpu hypervisor sse", ["virtual machine"], ["emulat"]),
            ("root=/dev/sda1 rtmodes.guest=tcgx", "fpu sse", [], []),
        ]
        with tempfile.TemporaryDirectory() as folder:
            cmdline, cpuinfo = os.path.join(folder, "cmdline"), os.path.join(folder, "cpuinfo")
            for words, flags, wanted, refused in cases:
                with self.subTest(cmdline=words, flags=flags):
                    with open(cmdline, "w") as f:
                        f.write(words + "\n")
                    with open(cpuinfo, "w") as f:
                        f.write(f"processor\t: 0\nflags\t\t: {flags}\n")
                    said = results.emulation(cmdline, cpuinfo)
                    self.assertEqual(said == "", not wanted, said)
                    for word in wanted:
                        self.assertIn(word, said)
                    for word in refused:
                        self.assertNotIn(word, said)


class MissingPackages(unittest.TestCase):
    def test_a_tool_names_the_command_and_stops(self):
        # (commands, modules, packages named, exit status or None to go on)
        cases = [
            ({"sh": "dash"}, {"json": "python3"}, [], None),
            ({"no-such-command-here": "pkg-a", "sh": "dash"}, {}, ["pkg-a"], 2),
            ({"no-such-command-here": "pkg-a"}, {"no_such_module_here": "pkg-b",
                                                 "json": "python3"}, ["pkg-a", "pkg-b"], 2),
            ({"no-such-a": "same", "no-such-b": "same"}, {}, ["same"], 2),
        ]
        for commands, modules, packages, status in cases:
            with self.subTest(packages=packages):
                self.assertEqual(errors.missing_packages(commands, modules), packages)
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    if status is None:
                        errors.require(commands, modules)
                        continue
                    with self.assertRaises(SystemExit) as stop:
                        errors.require(commands, modules)
                self.assertEqual(stop.exception.code, status)
                self.assertIn("install with: apt-get install --no-install-recommends "
                              + " ".join(packages), err.getvalue())


class Loads(unittest.TestCase):
    def test_command_lines(self):
        # (arguments, expected words after the program)
        cases = [
            ({"seconds": 3}, ["--seconds", "3", "--name", loads.NAME]),
            ({"seconds": 2.5, "cpu": 4, "fifo": 10, "spin_ms": 0.3, "rest_ms": 0.2, "name": "hog"},
             ["--seconds", "2.5", "--cpu", "4", "--fifo", "10", "--spin-ms", "0.3",
              "--rest-ms", "0.2", "--name", "hog"]),
            ({"seconds": 1, "spin_ms": 0.3, "rest_ms": 0}, ["--seconds", "1", "--name", loads.NAME]),
        ]
        for kwargs, words in cases:
            with self.subTest(kwargs=kwargs):
                self.assertEqual(loads.command(program="L", **kwargs), ["L"] + words)



class Symbols(unittest.TestCase):
    def test_only_the_defined_symbol_of_that_name(self):
        # (nm -S output, expected (offset, size) of "modes")
        cases = [
            ("0000000000004010 0000000000000150 B modes\n", (0x4010, 0x150)),
            ("0000000000004010 0000000000000150 B modes_lock\n"
             "0000000000005000 0000000000000008 b _ZL5modes\n", None),
            ("                 U modes\n", None),
            ("0000000000001130 T main\n0000000000004010 0000000000000150 D modes\n",
             (0x4010, 0x150)),
            ("", None),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(tracefs.symbol_in(text, tracefs.MODES_SYMBOL), expected)


class Preload(unittest.TestCase):
    def test_paths_the_loader_would_split_are_named_from_the_folder(self):
        # (libraries, the program's folder, LD_PRELOAD or None when refused)
        cases = [
            (["/usr/lib/libasan.so.8", "/b/librtmodes_probe.so"], "/b",
             "/usr/lib/libasan.so.8 /b/librtmodes_probe.so"),
            (["/tmp/with space/b/librtmodes_probe.so"], "/tmp/with space/b",
             "./librtmodes_probe.so"),
            (["/tmp/a:b/build/p.so"], "/tmp/a:b/build", "./p.so"),
            (["/usr/lib/libasan.so.8", "/x y/b/p.so"], "/x y/b/c",
             "/usr/lib/libasan.so.8 ./../p.so"),
            (["/x y/p.so"], "/elsewhere", None),
            (["/b/p q.so"], "/b", None),
        ]
        for libraries, cwd, preload in cases:
            with self.subTest(libraries=libraries, cwd=cwd):
                if preload is None:
                    with self.assertRaisesRegex(errors.BenchError, "cannot preload"):
                        build.preload_list(libraries, cwd)
                else:
                    self.assertEqual(build.preload_list(libraries, cwd), preload)

    def test_the_probe_is_named_from_the_folder_the_program_runs_in(self):
        with tempfile.TemporaryDirectory(prefix="bench lib test ") as scratch:
            probe = os.path.join(scratch, "librtmodes_probe.so")
            env, cwd = build.probe_env("out.txt", 10, probe=probe, program="/bin/true")
            self.assertEqual(cwd, scratch)
            self.assertEqual(env["LD_PRELOAD"], "./librtmodes_probe.so")
            # A relative output path stays where it was meant, whatever the folder.
            self.assertEqual(env["RTMODES_PROBE_OUT"], os.path.abspath("out.txt"))
            self.assertEqual(env["RTMODES_PROBE_RECORDS"], "10")


class Maps(unittest.TestCase):
    def test_the_mapping_of_a_path_with_blanks(self):
        maps = ("5616ad410000-5616ad411000 r--p 00001000 fd:01 42 /tmp/with space/rtmodes\n"
                "5616ad40f000-5616ad410000 r--p 00000000 fd:01 42 /tmp/with space/rtmodes\n"
                "7f0000000000-7f0000001000 r--p 00000000 fd:01 43 /tmp/with\n"
                "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n")
        # (path, address of its mapping from offset 0)
        cases = [("/tmp/with space/rtmodes", 0x5616ad40f000), ("/tmp/with", 0x7f0000000000),
                 ("/tmp/with space", None), ("[stack]", 0x7ffd00000000)]
        for path, address in cases:
            with self.subTest(path=path):
                self.assertEqual(procfs.mapped_at(maps, path), address)


class BuiltTools(unittest.TestCase):
    """busy_load and the program as CTest built them (RTMODES_BUSY_LOAD,
    RTMODES_PROGRAM); skipped when run outside CTest without them."""

    def path(self, variable):
        path = os.environ.get(variable)
        if not path:
            self.skipTest(f"{variable} not set (CTest sets it)")
        return path

    def test_busy_load_takes_fractions_of_a_millisecond_and_refuses_bad_places(self):
        program = self.path("RTMODES_BUSY_LOAD")
        load = loads.start(loads.command(0.3, spin_ms=0.3, rest_ms=0.2, program=program))
        self.assertEqual(load.wait(timeout=10), 0)
        loads.stop([load])
        # (arguments, exit status)
        cases = [(["--seconds", "1", "--spin-ms", "x", "--rest-ms", "1"], 2),
                 (["--seconds", "1", "--rest-ms", "0.5"], 2),
                 (["--seconds", "0.1", "--spin-ms", "0.25", "--rest-ms", "0.25"], 0)]
        for words, status in cases:
            with self.subTest(words=words):
                argv, env = emulator.emulated([program, *words], None)
                done = subprocess.run(argv, env=env, capture_output=True, timeout=10)
                self.assertEqual(done.returncode, status)
        with self.assertRaisesRegex(errors.BenchError, "would not start"):
            loads.start(loads.command(5, cpu=100000, program=program))

    def test_the_lock_is_found_by_the_modes_symbol_and_not_in_a_stripped_binary(self):
        program = self.path("RTMODES_PROGRAM")
        if shutil.which("nm") is None or shutil.which("strip") is None:
            self.skipTest("no nm or strip (binutils)")
        offset, size = tracefs.modes_symbol(program)
        self.assertGreater(size, 0)
        scratch = tempfile.mkdtemp(prefix="bench-lib-test-")
        stripped = os.path.join(scratch, "rtmodes")
        self.addCleanup(lambda: (os.remove(stripped), os.rmdir(scratch)))
        # The build's own strip, which knows the target's format (CTest sets it).
        strip = os.environ.get("RTMODES_STRIP") or "strip"
        subprocess.run([strip, "-o", stripped, program], check=True)
        self.assertIsNone(tracefs.modes_symbol(stripped))


# A stand-in for the program: prints a task line, echoes each key it reads
# as a line, and ends at the quit key; ERR is what it writes on stderr. Like
# the program, it outlives the end of its input and the terminal's hang-up,
# but only for a while.
STAND_IN = """#!/bin/sh
trap '' HUP
echo 'LINE'
while read -r key; do
    printf 'key %s\\n' "$key"
    [ "$key" = "QUIT" ] && { ERR exit 0; }
done
exec sleep 20
"""


def running(pid):
    """Whether process `pid` exists and has not ended (a zombie has)."""
    try:
        return procfs.stat_fields(pid, pid)[0] != "Z"
    except OSError:
        return False


class StandIn(unittest.TestCase):
    def stand_in(self, err="", ignore_quit=False):
        scratch = tempfile.mkdtemp(prefix="bench-lib-test-")
        self.addCleanup(lambda: (os.remove(path), os.rmdir(scratch)))
        path = os.path.join(scratch, "program")
        quit_key = "no-such-key" if ignore_quit else facts.QUIT_KEY
        with open(path, "w") as f:
            f.write(STAND_IN.replace("LINE", LIVE.task_line(0)).replace("QUIT", quit_key)
                    .replace("ERR", err))
        os.chmod(path, stat.S_IRWXU)
        return path


class PtyDriver(StandIn):
    def test_keys_lines_and_actions_come_in_order(self):
        calls = []
        keys = [(0.1, "b"), (0.3, facts.QUIT_KEY)]
        run = pty_run.run_under_pty(keys, program=self.stand_in(),
                                     actions=[(0.2, lambda pid: calls.append(time.monotonic()))])
        self.assertEqual(run["status"], 0)
        self.assertEqual([text for _, text in run["lines"]],
                         [LIVE.task_line(0), "key b", f"key {facts.QUIT_KEY}"])
        self.assertEqual([key for _, key in run["keys"]], ["b", facts.QUIT_KEY])
        self.assertEqual(len(calls), 1)
        (b_ns, _), (q_ns, _) = run["keys"]
        self.assertLess(b_ns, q_ns)
        self.assertGreaterEqual(b_ns - run["start_ns"], 0.1e9)

    def test_anything_on_stderr_fails_the_run(self):
        program = self.stand_in(err="echo 'a warning' >&2;")
        with self.assertRaisesRegex(errors.BenchError, "stderr:\na warning"):
            pty_run.run_under_pty([(0.1, facts.QUIT_KEY)], program=program)

    def test_a_program_that_does_not_quit_fails_and_is_killed(self):
        started = []
        with mock.patch.object(pty_run, "QUIT_GRACE_S", 0.3), \
                self.assertRaisesRegex(errors.BenchError, "did not end"):
            pty_run.run_under_pty([(0.1, facts.QUIT_KEY)], on_start=started.append,
                                   program=self.stand_in(ignore_quit=True))
        self.assertFalse(os.path.exists(f"/proc/{started[0]}"), "the program outlived the run")

    def test_the_program_ends_with_a_tool_that_is_killed(self):
        # A tool killed before its "q": the program, which outlives the end
        # of its input, must not run on.
        program = self.stand_in(ignore_quit=True)
        script = (f"import sys; sys.path.insert(0, {BENCH!r})\n"
                  "from rtbench import pty_run\n"
                  f"pty_run.run_under_pty([(60, 'q')], program={program!r},\n"
                  "                      on_start=lambda pid: print(pid, flush=True))\n")
        tool = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
        pid = int(tool.stdout.readline())
        tool.kill()
        tool.wait()
        tool.stdout.close()
        deadline = time.monotonic() + 10
        while running(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(running(pid), "the program outlived the tool")


# Runs a tool's main() as the tool, with the part of it that does the work
# replaced by a run of a program under the pty driver that lasts until
# Ctrl-C; prints the program's PID once it runs. Arguments: the tool, the
# part, the program.
INTERRUPTED_TOOL = f"""import os, sys
sys.dont_write_bytecode = True
sys.path[:0] = [{BENCH!r}, {os.path.join(BENCH, "tests")!r}]
import tools
from rtbench import errors, pty_run
name, part, program = sys.argv[1:]
tool = tools.load(name)
sys.argv = [os.path.join({BENCH!r}, name)]
errors.require = lambda *_, **__: None
def run_until_interrupted(*_):
    pty_run.run_under_pty([(60, "q")], program=program,
                          on_start=lambda pid: print(pid, flush=True))
setattr(tool, part, run_until_interrupted)
sys.exit(tool.main())
"""


class Interrupted(StandIn):
    def test_ctrl_c_ends_each_tool_with_one_line_and_status_130_and_no_program_left(self):
        program = self.stand_in(ignore_quit=True)
        # (tool, the part of it that runs the program)
        cases = [("latency", "measure"), ("timeline", "plot"), ("sched-trace", "trace")]
        for name, part in cases:
            with self.subTest(tool=name):
                # A process group of its own, to which Ctrl-C sends SIGINT
                # as a terminal sends it to its foreground group.
                tool = subprocess.Popen([sys.executable, "-c", INTERRUPTED_TOOL, name, part,
                                         program], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
                try:
                    pid = int(tool.stdout.readline() or 0)
                    os.killpg(tool.pid, signal.SIGINT)
                    out, err = tool.communicate(timeout=20)
                except BaseException:
                    os.killpg(tool.pid, signal.SIGKILL)
                    tool.communicate()
                    raise
                self.assertGreater(pid, 0, "the program did not start")
                self.assertEqual(tool.returncode, errors.INTERRUPTED, err)
                self.assertEqual(err, f"{name}: interrupted\n")
                self.assertEqual(out, "")
                self.assertFalse(running(pid), "the program outlived the tool")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
