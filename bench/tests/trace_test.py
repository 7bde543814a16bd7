# SPDX-License-Identifier: MIT
"""bench/sched-trace's parsing and checks, on two short recorded runs of "b",
"a" and a hold on one CPU (data/<run>/, as the tool's output folder holds
them): one with the plain mutex that the program's lock was before it
inherited priority, one with a priority-inheritance mutex, as the lock is
now. Each trace is judged with a value of the program's facts made from
the file it was recorded with, stored beside it; the build's own facts are
never read here. Each fault is planted in the parsed events of a trace, or
in the facts it is judged with, and the check that must see it is named
with it."""

import contextlib
import dataclasses
import gzip
import io
import json
import os
import shutil
import sys
import tempfile
import types
import unittest
from unittest import mock

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from rtbench import build, checks, errors, plotting, response, run_model, trace_report  # noqa: E402
from rtbench.facts import facts_of, read_facts  # noqa: E402
from rtbench.trace_report import Event  # noqa: E402
import tools  # noqa: E402

DATA = os.path.join(HERE, "data")
RUNS = ("plain", "pi")


def facts_file(name):
    """The file of the program's facts that run `name` was recorded with."""
    return os.path.join(DATA, name, "program_facts.json")


def wrong_facts(name, change):
    """The JSON of the facts that run `name` was recorded with, changed by
    `change` (called with it), as a value; and as a file in a scratch
    folder of its own, for the caller to remove. Result: (facts, path)."""
    with open(facts_file(name)) as f:
        data = json.load(f)
    change(data)
    scratch = tempfile.mkdtemp(prefix="sched-trace-test-")
    path = os.path.join(scratch, "program_facts.json")
    with open(path, "w") as f:
        json.dump(data, f)
    return facts_of(data, path), path


def load(name):
    """The recorded run `name`: (report text, the facts it was recorded with)."""
    folder = os.path.join(DATA, name)
    with gzip.open(os.path.join(folder, "sched-trace.txt.gz"), "rt") as f:
        text = f.read()
    return text, read_facts(facts_file(name))


TEXT, FACTS = {}, {}
for _name in RUNS:
    TEXT[_name], FACTS[_name] = load(_name)
EVENTS = {name: trace_report.parse_report(text) for name, text in TEXT.items()}


def analyse(events, facts):
    return run_model.Analysis(sorted(events, key=lambda e: e.ts), facts)


def rows_by_check(a):
    return {r.check: r for r in checks.all_checks(a)}


def judged(name, mutate=None, facts=None):
    """{check: Row} of every check on run `name`, its events changed by
    `mutate(events, facts)` if given, judged with the facts it was recorded
    with, or `facts` if given."""
    facts = facts or FACTS[name]
    events = EVENTS[name] if mutate is None else mutate(EVENTS[name], facts)
    return rows_by_check(analyse(events, facts))


def holds(rows, prefix):
    """Whether every row of kind "check" whose name starts with `prefix`
    holds; there must be one."""
    found = [r for check, r in rows.items() if check.startswith(prefix) and r.kind == "check"]
    assert found, f"no check starting with {prefix!r} in {sorted(rows)}"
    return all(r.holds for r in found)


def verdict(rows, name):
    return checks.verdict(rows[name])


class Parsing(unittest.TestCase):
    def test_lines(self):
        # (line as trace-cmd report -N -t prints it, fields expected)
        cases = [
            ("   manager-12372 [014]  1623.464573174: sched_switch:         prev_comm=manager "
             "prev_pid=12372 prev_prio=82 prev_state=R ==> next_comm=task2 next_pid=12368 "
             "next_prio=81",
             {"event": "sched_switch", "cur": 12372, "cpu": 14, "ts": 1623464573174,
              "prev_pid": 12372, "prev_prio": 82, "prev_state": "R", "next_pid": 12368,
              "next_prio": 81, "next_comm": "task2"}),
            ("   manager-12372 [014]  1623.464569147: sched_waking:         comm=task2 "
             "pid=12368 prio=81 target_cpu=014",
             {"event": "sched_waking", "cur": 12372, "cur_comm": "manager", "pid": 12368,
              "comm": "task2", "prio": 81, "target_cpu": 14}),
            ("   task3-12369 [014]  1623.464556212: sched_pi_setprio:     comm=manager "
             "pid=12372 oldprio=98 newprio=82",
             {"event": "sched_pi_setprio", "cur": 12369, "pid": 12372, "oldprio": 98,
              "newprio": 82}),
            ("   task3-12369 [014]  1623.464545733: sys_enter_futex:      uaddr: 0x5616ad414118, "
             "op: 0x00000086, val: 0x00000000, utime: 0x00000000, uaddr2: 0x00000000, "
             "val3: 0x00000064",
             {"event": "sys_enter_futex", "call": "futex", "uaddr": 0x5616ad414118, "op": 0x86}),
            ("   task0-1 [003]  12.000000001: sys_exit_clock_nanosleep: 0xfffffffffffffdfc",
             {"event": "sys_exit_clock_nanosleep", "call": "clock_nanosleep", "ret": -516,
              "ts": 12000000001}),
            ("   <idle>-0     [003]  1.5: sched_wakeup:         comm=task0 pid=7 prio=79 "
             "target_cpu=003",
             {"cur": 0, "cur_comm": "<idle>", "ts": 1500000000, "pid": 7}),
            ("   sched-trace-hog-9 [001]  2.000001: sched_switch:         prev_comm=sched-trace-hog "
             "prev_pid=9 prev_prio=89 prev_state=R+ ==> next_comm=kworker/1:1H next_pid=3 "
             "next_prio=100",
             {"cur": 9, "cur_comm": "sched-trace-hog", "prev_state": "R+",
              "next_comm": "kworker/1:1H"}),
            ("   sched-trace-5 [013]  7.000000000: print:                tracing_mark_write: "
             "sched-trace: key b",
             {"event": "mark", "text": "key b"}),
        ]
        for line, want in cases:
            with self.subTest(line=line[:60]):
                got = trace_report.parse_line(line)
                self.assertIsNotNone(got)
                for key, value in want.items():
                    self.assertEqual(getattr(got, key), value, key)

    def test_lines_that_are_not_events(self):
        for line in ("# tracer: nop", "cpus=15", "",
                     "   bash-5 [013]  7.0: print:   tracing_mark_write: someone else's marker",
                     "   bash-5 [013]  7.0: hrtimer_start: hrtimer=0x0 function=x"):
            with self.subTest(line=line):
                self.assertIsNone(trace_report.parse_line(line))

    def test_recorded_text_has_the_perfetto_header_and_the_run(self):
        for name, text in TEXT.items():
            with self.subTest(trace=name):
                self.assertEqual(text.splitlines()[0], "# tracer: nop")
                run = run_model.program_of(EVENTS[name])
                self.assertEqual([k for _, k in run.keys], ["b", "a", "q"])
                self.assertIsNotNone(run.hold)
                threads = [*FACTS[name].task_threads, FACTS[name].manager_thread, "rtmodes"]
                self.assertEqual(sorted(run.threads.values()), sorted(threads))
                self.assertIsNotNone(run.modes)


class ChecksOnRecordedTraces(unittest.TestCase):
    def test_each_check_on_each_trace(self):
        # (trace, check prefix, holds): with the plain mutex, task 2's wait on
        # the manager lets tasks of lower priority than 2 run before the
        # manager unlocks; with inheritance, the manager runs on, boosted.
        cases = [
            ("plain", "priority: ", True),
            ("plain", "wakes: change 1", True),
            ("plain", "wakes: change 2", True),
            ("plain", "lock wait 1: no inversion", False),
            ("plain", "catch-up after a 300 ms hold: priority order", True),
            ("plain", "response: ", True),
            ("pi", "priority: ", True),
            ("pi", "wakes: change 1", True),
            ("pi", "wakes: change 2", True),
            ("pi", "lock wait 1: no inversion", True),
            ("pi", "lock wait 2: no inversion", True),
            ("pi", "catch-up after a 300 ms hold: priority order", True),
            ("pi", "response: ", True),
        ]
        rows = {name: judged(name) for name in RUNS}
        for name, prefix, expected in cases:
            with self.subTest(trace=name, check=prefix):
                self.assertEqual(holds(rows[name], prefix), expected)

    def test_rows_that_only_inform(self):
        # (trace, row, verdict): what no run can fail is information.
        cases = [
            ("plain", "lock waits: 1 on the program's lock (plain)", "info"),
            ("pi", "lock waits: 2 on the program's lock (PI)", "info"),
            ("pi", "response: inputs", "info"),
            ("pi", "response: task5", "info"),  # every job delayed from outside
            ("pi", "response: task0", "yes"),
            ("plain", "lock wait 1: no inversion", "NO"),
        ]
        rows = {name: judged(name) for name in RUNS}
        for name, row, expected in cases:
            with self.subTest(trace=name, row=row):
                self.assertEqual(verdict(rows[name], row), expected)

    def test_signals_to_suspended_tasks_are_not_posts(self):
        # SIGSTOP and SIGCONT wake tasks 2 and 4 from their semaphores during
        # the hold; without the sender's PID in the marker, only the absence
        # of the manager's FUTEX_WAKE tells those wakes from posts.
        events = [dataclasses.replace(e, text=" ".join(w for w in e.text.split()
                                                       if not w.startswith("tracer=")))
                  if e.event == "mark" else e for e in EVENTS["plain"]]
        a = analyse(events, FACTS["plain"])
        self.assertIsNone(a.run.tracer)
        rows = rows_by_check(a)
        self.assertTrue(holds(rows, "wakes: "))
        self.assertEqual(len(a.posts()), 4)

    def test_a_timer_that_fires_over_the_recorder_is_still_the_timer(self):
        # The manager's poll timer fires in an interrupt while the recorder
        # runs on its CPU: the trace names the recorder as the waker. Each
        # such poll stays a poll, and each change keeps its posts.
        a = analyse(EVENTS["pi"], FACTS["pi"])
        tracer, manager = a.run.tracer, a.tid_of[FACTS["pi"].manager_thread]
        polls = {w.ts for w in a.wakes if w.wakee == manager and w.cause == "timer"}
        events = [dataclasses.replace(e, cur=tracer, cur_comm="sched-trace")
                  if e.event == "sched_waking" and e.pid == manager and e.ts in polls else e
                  for e in EVENTS["pi"]]
        moved = analyse(events, FACTS["pi"])
        self.assertEqual(moved.manager_polls(), a.manager_polls())
        self.assertTrue(holds(rows_by_check(moved), "wakes: "))

    def test_a_sleep_cut_short_by_a_signal_is_no_activation(self):
        # The hold's SIGSTOP ends sleeps with -516 (ERESTART_RESTARTBLOCK):
        # those wakes are the signal's, and start no job.
        a = analyse(EVENTS["pi"], FACTS["pi"])
        hold_start, hold_end = a.run.hold
        cut = [w for w in a.wakes if w.cause == "signal" and w.wakee in a.roles
               and hold_start <= w.ts <= hold_end]
        self.assertTrue(cut)
        for w in cut:
            jobs = a.jobs(a.roles[w.wakee])
            self.assertNotIn(w.ts, [j.release for j in jobs])

    def test_lock_waits_name_the_holder_and_the_boost(self):
        for name, boosted in (("plain", False), ("pi", True)):
            with self.subTest(trace=name):
                a = analyse(EVENTS[name], FACTS[name])
                waits = checks.check_lock_waits(a)[1:]
                self.assertTrue(waits)
                for row in waits:
                    self.assertIn("held by manager", row.figures)
                    self.assertIn(", boosted" if boosted else "not boosted", row.figures)

    def test_catch_up_counts_the_missed_activations(self):
        figures = checks.check_catch_up(analyse(EVENTS["plain"], FACTS["plain"]))[0].figures
        # 300 ms held in mode 0: task 0 (100 ms) misses three activations,
        # tasks 1 and 3 one each.
        self.assertTrue(figures.startswith("task0 3 lines"), figures)
        self.assertIn("task1 1 lines", figures)
        self.assertIn("task3 1 lines", figures)


def _tid(events, role):
    return {r: t for t, r in run_model.thread_roles(run_model.program_of(events)).items()}[role]


def _set_prio(events, role, old, new):
    tid = _tid(events, role)
    out = []
    for e in events:
        changes = {prio_key: new for pid_key, prio_key in
                   (("prev_pid", "prev_prio"), ("next_pid", "next_prio"), ("pid", "prio"))
                   if getattr(e, pid_key) == tid and getattr(e, prio_key) == old}
        out.append(dataclasses.replace(e, **changes) if changes else e)
    return out


def _first_post(events, facts, role):
    a = analyse(events, facts)
    tid = _tid(events, role)
    return [w for w in a.posts() if w.wakee == tid][0]


def _post_by_main(events, facts):
    """Task 2's first post made by the main thread instead of the manager:
    the FUTEX_WAKE on task 2's semaphore around the wake-up is the main
    thread's, so the wake-up still counts as a post."""
    post = _first_post(events, facts, "task2")
    main, manager = _tid(events, "main"), _tid(events, "manager")
    mine = [e for e in events if e.cur == manager and e.event in
            ("sys_enter_futex", "sys_exit_futex")]
    enter = [e for e in mine if e.event == "sys_enter_futex" and e.ts < post.ts][-1]
    leave = [e for e in mine if e.event == "sys_exit_futex" and e.ts > post.ts][0]
    moved = (enter.ts, post.ts, leave.ts)
    return [dataclasses.replace(e, cur=main, cur_comm="rtmodes")
            if e.cur == manager and e.ts in moved else e for e in events]


def _no_preemption_at_post(events, facts):
    """The manager runs on after posting task 2: the switch to task 2 and
    back are gone."""
    post = _first_post(events, facts, "task2")
    manager, task2 = _tid(events, "manager"), _tid(events, "task2")
    drop = []
    for e in events:
        if e.ts > post.ts and e.event == "sched_switch":
            if {e.prev_pid, e.next_pid} == {manager, task2}:
                drop.append(e)
            if len(drop) == 2:
                break
    return [e for e in events if not any(e is d for d in drop)]


def _catch_up_reversed(events, _facts):
    """Tasks 0 and 3 trade threads, so that the thread catching up first is
    not the highest task's."""
    t0, t3 = _tid(events, "task0"), _tid(events, "task3")
    out = []
    for e in events:
        if e.event == "mark" and e.text.startswith("program "):
            text = e.text.replace(f"{t0}:task0", "@").replace(f"{t3}:task3", f"{t0}:task3")
            e = dataclasses.replace(e, text=text.replace("@", f"{t3}:task0"))
        out.append(e)
    return out


def _holder_ready_behind_a_hog(events, facts):
    """In the PI trace, a thread of low priority runs on the manager's CPU
    while the manager, boosted, is ready: its boost is not honoured."""
    a = analyse(events, facts)
    wait = a.lock_waits[0]
    manager = a.tid_of["manager"]
    cpu = [s.cpu for s in a.spans[manager] if s.start <= wait.start <= s.end][0]
    return events + _outside_run(cpu, wait.start + 1000, 5000, manager, "manager", 82, 89)


def _outside_run(cpu, at, length, tid, comm, prio, other_prio, other=999999,
                 other_comm=run_model.LOAD_NAME):
    """Two switches on `cpu`: from the ready thread `tid` to another thread
    at `at`, and back `length` ns later."""
    switch = {"cpu": cpu, "event": "sched_switch", "prev_state": "R"}
    return [
        Event(**switch, ts=at, cur=tid, cur_comm=comm, prev_comm=comm, prev_pid=tid,
              prev_prio=prio, next_comm=other_comm, next_pid=other, next_prio=other_prio),
        Event(**switch, ts=at + length, cur=other, cur_comm=other_comm, prev_comm=other_comm,
              prev_pid=other, prev_prio=other_prio, next_comm=comm, next_pid=tid,
              next_prio=prio)]


def _hog_in_poll(events, facts, change, before_return):
    """A hog run of 1 us in the manager's poll of mode change `change` (0
    or 1), while the manager is ready: between its wake-up and its return
    from the sleep, or just after that return."""
    a = analyse(events, facts)
    start, end, _ = checks.changing_polls(a)[change]
    manager = a.tid_of["manager"]
    back = [leave for _, leave in a.sleep_spans[manager] if start <= leave <= end][0]
    runs = [s.start for s in a.spans[manager]
            if s.state == "running" and s.start <= back <= s.end]
    at = runs[0] + 500 if before_return else back + 500
    assert runs[0] + 1500 <= back, "the manager's run before its return is too short"
    cpu = [e.cpu for e in events if e.ts == back and e.cur == manager][0]
    return events + _outside_run(cpu, at, 1000, manager, "manager", 98, 89)


class WhileTheManagerHoldsTheLock(unittest.TestCase):
    def test_a_thread_that_ran_before_the_managers_return_is_not_counted(self):
        # (the hog's run before the return from the sleep, counted as run
        # while the manager held the lock)
        for before_return, counted in ((True, False), (False, True)):
            with self.subTest(before_return=before_return):
                rows = judged("pi", lambda ev, facts: _hog_in_poll(ev, facts, 1, before_return))
                row = [r for c, r in rows.items() if c.startswith("wakes: change 2")][0]
                self.assertEqual("hog" in row.figures, counted, row.figures)


class PlantedFaults(unittest.TestCase):
    def test_each_fault_fails_its_check(self):
        # (trace, fault, mutation of the events, the check that must fail)
        cases = [
            ("plain", "manager keeps FIFO 2 after the change",
             lambda ev, _: _set_prio(ev, "manager", 98, 97), "priority: manager"),
            ("plain", "manager keeps FIFO 21 after the change",
             lambda ev, _: _set_prio(ev, "manager", 98, 78), "priority: manager"),
            ("plain", "manager never at 21", lambda ev, _: _set_prio(ev, "manager", 78, 98),
             "priority: manager"),
            ("plain", "task 3 one below its priority",
             lambda ev, _: _set_prio(ev, "task3", 82, 83),
             "priority: task3"),
            ("plain", "main thread real-time", lambda ev, _: _set_prio(ev, "main", 120, 90),
             "priority: main thread"),
            ("plain", "task 2 woken by the main thread", _post_by_main, "wakes: change 1"),
            ("plain", "woken task does not preempt the manager", _no_preemption_at_post,
             "wakes: change 1"),
            ("plain", "catch-up out of priority order", _catch_up_reversed, "catch-up"),
            ("pi", "holder passed over while boosted", _holder_ready_behind_a_hog,
             "lock wait 1: no inversion"),
        ]
        for name, fault, mutate, check in cases:
            with self.subTest(trace=name, fault=fault):
                rows = judged(name, mutate)
                self.assertFalse(holds(rows, check), f"{check} still holds")
                self.assertEqual(checks.exit_status(list(rows.values())), 1)

    def test_each_fault_in_the_facts_fails_its_check(self):
        # A recording judged with facts other than those it was made with:
        # (trace, fault in its program_facts.json, the check that must fail)
        def swap_threads(data):
            tasks = data["tasks"]
            tasks[0]["thread"], tasks[3]["thread"] = tasks[3]["thread"], tasks[0]["thread"]

        cases = [
            ("pi", "the first change wakes task 2 alone",
             lambda data: data["changes"][0].update(wakes=[2]), "wakes: change 1"),
            ("plain", "the second change wakes tasks 1 and 2",
             lambda data: data["changes"][1].update(wakes=[1, 2]), "wakes: change 2"),
            ("plain", "task 3 one below its priority",
             lambda data: data["tasks"][3].update(priority=16), "priority: task3"),
            ("pi", "the manager at FIFO 2 after the change",
             lambda data: data["manager"].update(priority_after_change=2), "priority: manager"),
            ("pi", "tasks 0 and 3 on each other's threads", swap_threads, "priority: task0"),
        ]
        for name, fault, change, check in cases:
            with self.subTest(trace=name, fault=fault):
                facts, path = wrong_facts(name, change)
                self.addCleanup(shutil.rmtree, os.path.dirname(path))
                self.assertTrue(holds(judged(name), check))
                self.assertFalse(holds(judged(name, facts=facts), check), f"{check} still holds")

    def test_lost_events(self):
        # (per-CPU stats, event lines in the report, complete)
        cases = [
            ({0: {"entries": 10, "overrun": 0, "dropped": 0}}, 10, True),
            ({0: {"entries": 10, "overrun": 3, "dropped": 0}}, 10, False),
            ({0: {"entries": 10, "overrun": 0, "dropped": 1}}, 10, False),
            ({0: {"entries": 6, "overrun": 0, "dropped": 0},
              1: {"entries": 6, "overrun": 0, "dropped": 0}}, 11, False),
        ]
        for stats, lines, complete in cases:
            with self.subTest(stats=stats, lines=lines):
                self.assertEqual(checks.check_buffers(stats, lines)[0].holds, complete)


def _ready_spans(a, tid, job):
    return [s for s in a.spans[tid] if s.state == "ready" and job.release <= s.start <= job.end]


def _clean_job(events, facts, role, waited=False):
    """The longest job of `role` that no outside thread delayed (and, if
    `waited`, in which the task was ready before it ran), and its tid."""
    a = analyse(events, facts)
    tid = a.tid_of[role]
    clean, _ = response.split_jobs(a, tid, a.jobs(role))
    clean = [j for j in clean if _ready_spans(a, tid, j) or not waited]
    return max(clean, key=lambda j: j.end - j.release), tid, a


def _line_ends_late(events, facts, role="task1", late_ns=1_000_000):
    """The longest clean job of `role` ends its line, and then sleeps,
    `late_ns` later, with nothing else on its CPU meanwhile: the program's
    own delay."""
    job, tid, _ = _clean_job(events, facts, role)
    moved = [e for e in events if e.cur == tid and e.ts >= job.end
             and e.event in ("sys_exit_write", "sys_enter_clock_nanosleep")][:2]
    return [dataclasses.replace(e, ts=e.ts + late_ns) if any(e is m for m in moved) else e
            for e in events]


def _outside_in_job(events, facts, role="task1"):
    """A thread outside the program runs 2 us on `role`'s CPU while the
    task is ready in its longest clean job."""
    job, tid, a = _clean_job(events, facts, role, waited=True)
    span = _ready_spans(a, tid, job)[0]
    at = span.start + (span.end - span.start) // 4
    return events + _outside_run(span.cpu, at, 2000, 0, "<idle>", 120, 120, other_comm="kworker")


class ResponseTimes(unittest.TestCase):
    def test_own_delay_fails_and_outside_delay_is_reported_apart(self):
        row = "response: task1"
        base = judged("pi")[row]
        late = judged("pi", _line_ends_late)[row]
        hit = judged("pi", _outside_in_job)[row]
        self.assertEqual(checks.verdict(late), "NO", late.figures)
        self.assertEqual(checks.verdict(hit), "yes", hit.figures)

        def counts(r):
            clean = int(r.figures.split(" over ")[1].split()[0])
            apart = int(r.figures.split("; ")[1].split()[0])
            return clean, apart
        clean, apart = counts(base)
        self.assertEqual(counts(hit), (clean - 1, apart + 1), hit.figures)
        a = analyse(_outside_in_job(EVENTS["pi"], FACTS["pi"]), FACTS["pi"])
        _, delayed = response.split_jobs(a, a.tid_of["task1"], a.jobs("task1"))
        self.assertIn({"kworker-999999": 2000}, [outside for _, outside in delayed])


class Verdicts(unittest.TestCase):
    def test_only_a_failed_check_fails_the_run(self):
        # (rows, exit status, summary)
        yes, no = checks.Row("a", True, ""), checks.Row("b", False, "")
        info, odd_info = checks.Row("c", True, "", "info"), checks.Row("d", False, "", "info")
        cases = [
            ([yes], 0, "1 of 1 checks hold; 0 rows of information"),
            ([yes, no], 1, "1 of 2 checks hold; failed: b; 0 rows of information"),
            ([info], 0, "0 of 0 checks hold; 1 rows of information"),
            ([yes, odd_info], 0, "1 of 1 checks hold; 1 rows of information"),
            ([no, info], 1, "0 of 1 checks hold; failed: b; 1 rows of information"),
        ]
        for rows, status, summary in cases:
            with self.subTest(rows=[r.check for r in rows]):
                self.assertEqual(checks.exit_status(rows), status)
                table = checks.format_table(rows)
                self.assertEqual(table.splitlines()[-1], summary)
                for r in rows:
                    shown = [line for line in table.splitlines() if line.startswith(r.check + " ")]
                    self.assertEqual(shown[0].split()[1], checks.verdict(r))
        self.assertEqual([checks.verdict(r) for r in (yes, no, info, odd_info)],
                         ["yes", "NO", "info", "info"])


class PriorityAtATime(unittest.TestCase):
    def test_the_last_switch_and_the_last_boost_tell(self):
        # A thread switched in at the default policy's 120, then at 81 after
        # its set_priority; the manager boosted to 81 and given back 98.
        def switch(ts, prev_pid, prev_prio, next_pid, next_prio):
            return Event(ts, 0, prev_pid, "", "sched_switch", prev_pid=prev_pid,
                         prev_prio=prev_prio, next_pid=next_pid, next_prio=next_prio)

        def boost(ts, pid, oldprio, newprio):
            return Event(ts, 0, 1, "", "sched_pi_setprio", pid=pid, oldprio=oldprio,
                         newprio=newprio)

        events = [switch(10, 1, 120, 7, 120), switch(20, 7, 81, 1, 120),
                  switch(30, 1, 120, 8, 98)]
        pi = [boost(40, 8, 98, 81), boost(50, 9, 82, 80), boost(60, 8, 81, 98)]
        a = types.SimpleNamespace(events=events, pi=pi)
        # (thread, ns, prio at its last switch, prio lent to it)
        cases = [
            (7, 5, run_model.DEFAULT_POLICY_PRIO, None),
            (7, 15, 120, None),
            (7, 25, 81, None),
            (8, 35, 98, None),
            (8, 45, 98, 81),
            (8, 55, 98, 81),
            (8, 65, 98, None),
        ]
        for tid, ts, prio, lent in cases:
            with self.subTest(tid=tid, ts=ts):
                self.assertEqual(checks._prio_at(a, tid, ts), prio)
                self.assertEqual(checks._lent_prio(a, tid, ts), lent)


class TracingSettings(unittest.TestCase):
    def test_changes_and_the_first_allocation_of_the_buffer(self):
        # (before, after, names changed, kB allocated at the size it stood at)
        base = {"tracing_on": "1\n", "buffer_size_kb": "1410\n", "instances": ""}
        unexpanded = dict(base, buffer_size_kb="7 (expanded: 1410)\n")
        cases = [
            (base, dict(base), [], None),
            (unexpanded, base, [], 1410),
            (dict(base, buffer_size_kb="7 (expanded: 1408)\n"), base, [], 1410),  # a page up
            (dict(base, buffer_size_kb="7 (expanded: 1404)\n"), base, ["buffer_size_kb"], None),
            (dict(base, buffer_size_kb="7 (expanded: 1412)\n"), base, ["buffer_size_kb"], None),
            (unexpanded, dict(base, buffer_size_kb="2048\n"), ["buffer_size_kb"], None),
            (base, dict(base, buffer_size_kb="7\n"), ["buffer_size_kb"], None),
            (unexpanded, dict(unexpanded, tracing_on="0\n"), ["tracing_on"], None),
            (base, dict(base, instances="rtmodes-sched-trace-1"), ["instances"], None),
            (base, {k: v for k, v in base.items() if k != "tracing_on"}, ["tracing_on"], None),
        ]
        for before, after, names, expanded in cases:
            with self.subTest(before=before, after=after):
                changed, got = checks.settings_changed(before, after)
                self.assertEqual([c[0] for c in changed], names)
                self.assertEqual(got, expanded)
                figures = checks.settings_figures(changed, got, len(before))
                for name in names:
                    self.assertIn(name, figures)
                self.assertEqual(expanded is not None, "allocated at its set size" in figures)


class Analysis(unittest.TestCase):
    def test_response_bound(self):
        # (execution times in priority order, periods, blocking, bound)
        cases = [
            ([1], [4], 0, 1),
            ([1, 2], [4, 6], 0, 3),
            ([1, 2, 3], [4, 6, 10], 0, 10),
            ([1, 2, 3], [4, 6, 10], 1, None),  # past its period
            ([10, 5], [50, 100], 7, 22),
        ]
        for c, t, b, bound in cases:
            with self.subTest(c=c, t=t, b=b):
                self.assertEqual(response.response_bound_ns(c, t, b), bound)

    def test_expected_changes(self):
        # With the facts the traces were recorded with, in which "b" wakes
        # tasks 2 and 4, and "a" tasks 1 and 3.
        # (keys, [(key, old mode, new mode, woken tasks)])
        cases = [
            ("b", [("b", 0, 1, (2, 4))]),
            ("ba", [("b", 0, 1, (2, 4)), ("a", 1, 0, (1, 3))]),
            ("abbq", [("b", 0, 1, (2, 4))]),
            ("aq", []),
        ]
        for keys, want in cases:
            with self.subTest(keys=keys):
                got = checks.expected_changes(FACTS["pi"], [(i, k) for i, k in enumerate(keys)])
                self.assertEqual([c[1:] for c in got], want)


class ToolStatus(unittest.TestCase):
    def run_tool(self, name, stats_change=None, settings_hold=True, facts_path=None):
        """bench/sched-trace's verdict on recorded run `name`, as if the
        kernel had just recorded it: its report, the buffers' counts
        (changed by `stats_change`) and the tracing settings, which hold or
        not, the program's facts read from `facts_path` (default: the
        run's own). Result: (exit status, the table it wrote)."""
        facts_path = facts_path or facts_file(name)
        text = TEXT[name]
        stats = {0: {"entries": trace_report.count_events(text), "overrun": 0, "dropped": 0}}
        stats[0].update(stats_change or {})
        settings = [checks.Row("tracing settings as before", settings_hold, "")]
        scratch = tempfile.mkdtemp(prefix="sched trace test ")
        self.addCleanup(shutil.rmtree, scratch)
        tool = tools.load("sched-trace")

        def recording(args, out):
            # As the tool reads the facts once it has built the program.
            facts = read_facts(build.facts_path())
            tool.settle(args, facts)
            return text, stats, {"status": 0}, settings, facts

        with mock.patch.dict(os.environ, RTMODES_FACTS_JSON=facts_path), \
                mock.patch.object(sys, "argv", ["sched-trace", "--no-build", "--out", scratch]), \
                mock.patch.object(errors, "require"), \
                mock.patch.object(plotting, "pyplot"), \
                mock.patch.object(tool, "trace", recording), \
                mock.patch.object(tool, "draw", lambda *_: False), \
                contextlib.redirect_stdout(io.StringIO()):
            status = tool.main()
        # The facts it judged with, beside the trace, to judge it by later.
        with open(os.path.join(scratch, "program_facts.json")) as kept, open(facts_path) as given:
            self.assertEqual(kept.read(), given.read())
        with open(os.path.join(scratch, "checks.txt")) as table:
            return status, table.read()

    def test_a_failed_check_fails_the_tool(self):
        # (trace, buffer counts changed, settings as before, exit status, the
        #  check that failed)
        cases = [
            ("pi", None, True, 0, None),
            ("plain", None, True, 1, "lock wait 1: no inversion"),
            ("pi", {"overrun": 3}, True, 1, "trace complete"),
            ("pi", None, False, 1, "tracing settings as before"),
        ]
        for name, stats_change, settings_hold, status, failed in cases:
            with self.subTest(trace=name, stats=stats_change, settings=settings_hold):
                got, table = self.run_tool(name, stats_change, settings_hold)
                self.assertEqual(got, status, table)
                summary = table.splitlines()[-1]
                if failed is None:
                    self.assertNotIn("failed:", summary)
                else:
                    self.assertIn(f"failed: {failed}", summary)

    def test_the_tool_judges_by_the_facts_it_is_given(self):
        # The run's own facts but for the tasks the first change wakes.
        _, path = wrong_facts("pi", lambda data: data["changes"][0].update(wakes=[2]))
        self.addCleanup(shutil.rmtree, os.path.dirname(path))
        status, table = self.run_tool("pi", facts_path=path)
        self.assertEqual(status, 1, table)
        self.assertIn("failed: wakes: change 1", table.splitlines()[-1])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
