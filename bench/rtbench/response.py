# SPDX-License-Identifier: MIT
"""The response-time check: each task's worst response, from its release
to the end of its line, against the bound of fixed-priority analysis on
one CPU with the execution times the trace measured. The bound covers the
program alone, so a job during which a thread outside the program ran on
the task's CPU while the task was ready is reported apart, with that
interference, and not judged against the bound: a NO is the program's own."""

from .rows import Row, info as _info, us
from .run_model import ran_while_ready, running_ns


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


def outside_interference(a, tid, job):
    """{name: ns} that threads outside the program (neither its own nor the
    idle task) ran on `tid`'s CPU while `tid` was ready during `job`."""
    found = ran_while_ready(a.spans, a.cpus, tid, job.release, job.end,
                            lambda run: run.pid not in a.roles)
    named = {}
    for (pid, comm), ns in found.items():
        name = a.name(pid, comm)
        named[name] = named.get(name, 0) + ns
    return named


def split_jobs(a, tid, jobs):
    """(clean, hit): the jobs that no outside thread delayed, and
    [(job, {name: ns})] for those that one did."""
    clean, hit = [], []
    for job in jobs:
        outside = outside_interference(a, tid, job)
        if outside:
            hit.append((job, outside))
        else:
            clean.append(job)
    return clean, hit


def _named(ns_by_name):
    return ", ".join(f"{n} {us(t):.0f} us" for n, t in sorted(ns_by_name.items(), key=lambda x: -x[1]))


def _blocking(a, polls):
    """(manager C, main thread's longest run, blocking B) in ns. The
    manager counts as blocking (and above every task until its first
    change); the console's runs once the threads are up, since its start-up
    holds no lock that a task could wait on."""
    manager = a.tid_of.get(a.facts.manager_thread)
    c_manager = max([running_ns(a.spans[manager], s, e) for s, e in polls] or [0]) if manager else 0
    main = a.tid_of.get("main")
    settled = polls[0][0] if polls else a.run.last
    c_main = max([s.end - s.start for s in a.spans.get(main, [])
                  if s.state == "running" and s.start >= settled] or [0])
    return c_manager, c_main, max(c_manager, c_main)


def _task_row(role, clean, hit, bound, c_ns, blocking):
    """The row of one task: the worst clean job against the bound; the
    jobs that outside threads delayed, apart."""
    apart = ""
    if hit:
        job, outside = max(hit, key=lambda h: h[0].end - h[0].release)
        apart = (f"; {len(hit)} jobs delayed by threads outside the program, not judged "
                 f"(worst {us(job.end - job.release):.0f} us, by {_named(outside)})")
    if not clean:
        return _info(f"response: {role}", "no job free of outside interference" + apart)
    job = max(clean, key=lambda j: j.end - j.release)
    worst = job.end - job.release
    return Row(f"response: {role}", bound is not None and worst <= bound,
               f"max {us(worst):.0f} us over {len(clean)} jobs, bound "
               f"{'none' if bound is None else f'{us(bound):.0f} us'} "
               f"(C {us(c_ns):.0f} us, B {us(blocking):.0f} us)" + apart)


def check_responses(a):
    """Per task: the worst response of the jobs that no outside thread
    delayed, against the bound; jobs across the hold are left out."""
    rows = []
    polls = a.manager_polls()
    c_manager, c_main, blocking = _blocking(a, polls)
    facts = a.facts
    hp_c, hp_t = [c_manager], [facts.manager_period_us * 1000]
    hold = a.run.hold
    for task in range(facts.num_tasks):
        role = facts.task_thread(task)
        jobs = a.jobs(role)
        c_ns = max([j.cpu_ns for j in jobs] or [0])
        period = facts.task_period_us[task] * 1000
        bound = response_bound_ns(hp_c + [c_ns], hp_t + [period], blocking)
        hp_c, hp_t = hp_c + [c_ns], hp_t + [period]
        done = [j for j in jobs if not (hold and j.release <= hold[1] and j.end >= hold[0])]
        if not done:
            rows.append(_info(f"response: {role}", "no activation after a sleep"))
            continue
        clean, hit = split_jobs(a, a.tid_of[role], done)
        rows.append(_task_row(role, clean, hit, bound, c_ns, blocking))
    rows.append(_info("response: inputs",
                      f"manager C {us(c_manager):.0f} us per poll over {len(polls)} polls; "
                      f"main thread longest run {us(c_main):.0f} us"))
    return rows
