# SPDX-License-Identifier: MIT
"""The scheduling rules checked on the run model, one Row each (rows.py),
with the program's facts that the run model was made with."""

import re

from .response import check_responses
from .rows import Row, info as _info, us
from .run_model import DEFAULT_POLICY_PRIO, FUTEX_WAIT, ran_while_ready, role_order, role_priority


def _row(check, holds, figures):
    return Row(check, holds, figures)


def _boost_spans(a):
    """{tid: [(from, to)]} of the spans in which inheritance lent a thread
    a higher priority; one still open at the end lasts to the run's end."""
    boosts, open_boost = {}, {}
    for p in a.pi:
        if p.newprio < p.oldprio:
            open_boost.setdefault(p.pid, p.ts)
        elif p.pid in open_boost:
            boosts.setdefault(p.pid, []).append((open_boost.pop(p.pid), p.ts))
    for pid, since in open_boost.items():
        boosts.setdefault(pid, []).append((since, a.run.last))
    return boosts


def _observed_prios(a, boosts):
    """{tid: [(ns, prio)]} that switches and wake-ups show for each of the
    program's threads, outside the spans of `boosts`."""
    def boosted(pid, ts):
        return any(low <= ts <= high for low, high in boosts.get(pid, []))

    seen = {tid: [] for tid in a.roles}
    for e in a.events:
        pairs = []
        if e.event == "sched_switch":
            pairs = [(e.prev_pid, e.prev_prio), (e.next_pid, e.next_prio)]
        elif e.event in ("sched_waking", "sched_wakeup"):
            pairs = [(e.pid, e.prio)]
        for pid, prio in pairs:
            if pid in seen and not boosted(pid, e.ts):
                seen[pid].append((e.ts, prio))
    return seen


def _task_priority_row(facts, role, observed, boost_spans):
    want = role_priority(facts, role, False)
    # Before its set_priority a task runs under the default policy.
    settled = [i for i, (_, p) in enumerate(observed) if p == want]
    label = f"priority: {role} FIFO {facts.task_priority[facts.task_of_thread(role)]} (prio {want})"
    if not settled:
        return _row(label, False, f"never at {want}: prio {_values(observed)} in "
                                  f"{len(observed)} events")
    after, before = observed[settled[0]:], observed[:settled[0]]
    ok = all(p == want for _, p in after) and all(p == DEFAULT_POLICY_PRIO for _, p in before)
    return _row(label, ok, f"prio {_values(after)} in {len(after)} events"
                + (f"; {_values(before)} in {len(before)} before its set_priority"
                   if before else "") + _boost_note(boost_spans))


def check_priorities(a):
    """Each thread's prio over the run, outside priority-inheritance boosts."""
    rows = []
    posts = a.posts()
    first_change = posts[0].ts if posts else None
    boosts = _boost_spans(a)
    seen = _observed_prios(a, boosts)
    for tid in sorted(a.roles, key=lambda t: role_order(a.facts, a.roles[t])):
        role, observed = a.roles[tid], seen[tid]
        if role == a.facts.manager_thread:
            rows.append(_manager_priority_row(a, observed, first_change))
        elif role == "main":
            bad = [p for _, p in observed if p < 100]
            rows.append(_row("priority: main thread, default policy", not bad and bool(observed),
                             f"prio {_values(observed)} in {len(observed)} events"))
        else:
            rows.append(_task_priority_row(a.facts, role, observed, boosts.get(tid)))
    return rows


def _values(observed):
    return "/".join(str(p) for p in sorted({p for _, p in observed})) or "none"


def _boost_note(spans):
    if not spans:
        return ""
    return f"; boosted {len(spans)}x by inheritance, {us(sum(h - l for l, h in spans)):.0f} us"


def _manager_priority_row(a, observed, first_change):
    facts = a.facts
    before_prio = role_priority(facts, facts.manager_thread, False)
    after_prio = role_priority(facts, facts.manager_thread, True)
    rt = [(t, p) for t, p in observed if p != DEFAULT_POLICY_PRIO]
    if first_change is None:
        ok = bool(rt) and all(p == before_prio for _, p in rt)
        return _row(f"priority: manager FIFO {facts.manager_priority} (no change seen)", ok,
                    f"prio {_values(rt)} in {len(rt)} events")
    # The drop comes inside the poll that makes the first change, before its
    # first post; from there on only the lower priority.
    polls = [p for p in a.manager_polls() if p[0] <= first_change <= p[1]]
    poll_start = polls[0][0] if polls else first_change
    early = [p for t, p in rt if t < poll_start]
    late = [p for t, p in rt if t > first_change]
    ok = (bool(early) and all(p == before_prio for p in early) and bool(late)
          and all(p == after_prio for p in late))
    return _row(f"priority: manager FIFO {facts.manager_priority} -> "
                f"{facts.manager_priority_after_change} at first change",
                ok, f"prio {'/'.join(map(str, sorted(set(early)))) or 'none'} in {len(early)} "
                    f"events before the first change's poll, "
                    f"{'/'.join(map(str, sorted(set(late)))) or 'none'} in {len(late)} after "
                    f"its first post (+{(first_change - a.run.first) / 1e9:.3f} s)")


def expected_changes(facts, keys):
    """[(key ns, key, old mode, new mode, woken tasks)] for the keys that
    change the mode, in order, by the program's `facts`."""
    return [(ts, key, old, new, facts.tasks_woken_by(old, new))
            for ts, key, old, new in facts.mode_changes(keys)]


def changing_polls(a):
    """[(wake ns, sleep-entry ns, [posts])] of the manager's polls that
    posted, in time order: one for each mode change it applied."""
    posts = a.posts()
    groups = []
    for start, end in a.manager_polls():
        inside = [w for w in posts if start <= w.ts <= end]
        if inside:
            groups.append((start, end, inside))
    return groups


def check_wakers(a):
    """Per mode change: the tasks the manager woke, inside its poll, and on
    one CPU the preemption of the manager by each of them at its post."""
    rows = []
    manager = a.tid_of.get(a.facts.manager_thread)
    groups = changing_polls(a)
    stray = [w for w in a.posts() if not any(lo <= w.ts <= hi for lo, hi, _ in groups)]
    wanted = expected_changes(a.facts, a.run.keys)
    for index in range(max(len(wanted), len(groups))):
        want = wanted[index] if index < len(wanted) else None
        got = groups[index] if index < len(groups) else None
        label = (f'wakes: change {index + 1} ("{want[1]}", mode {want[2]} -> {want[3]})'
                 if want else f"wakes: change {index + 1} (no key asked for it)")
        if got is None:
            rows.append(_row(label, False, "no post by the manager seen"))
            continue
        poll_start, poll_end, inside = got
        woken = [a.facts.task_of_thread(a.roles.get(w.wakee, "")) for w in inside]
        by_manager = all(w.waker == manager for w in inside)
        ok = want is not None and tuple(woken) == tuple(want[4]) and by_manager
        parts = []
        for w in inside:
            took, part = _post_part(a, manager, w, poll_start)
            ok = ok and took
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
                         ", ".join(a.name(w.wakee) for w in stray)))
    return rows


def _post_part(a, manager, w, poll_start):
    """(whether the post `w` handed the CPU over as it should, its figures):
    on one CPU the woken task preempts the manager at once, unless a lock
    waiter has lent the manager a priority at least the woken task's, when
    the manager rightly runs on."""
    part = (f"{a.name(w.wakee)} by {a.name(w.waker, w.waker_comm)} at "
            f"+{us(w.ts - poll_start):.0f} us in the poll")
    if a.run.cpu is None:
        return True, part
    lent = _lent_prio(a, manager, w.ts)
    if lent is not None and lent <= role_priority(a.facts, a.roles.get(w.wakee, ""), True):
        return True, part + f", waited: the manager ran on at the prio {lent} lent by a lock waiter"
    switch = _next_switch_from(a, manager, w.ts)
    took = switch is not None and switch.next_pid == w.wakee and switch.prev_state.startswith("R")
    return took, part + (f", took the CPU from the manager {us(switch.ts - w.ts):.0f} us later"
                         if took else ", did NOT preempt the manager at the post")


# What `_last_told` passes over: an event that says nothing of the thread.
_SILENT = object()


def _last_told(events, ts, told, default=None):
    """The value that the last of the time-ordered `events` up to `ts` gives
    through `told` (which gives _SILENT for an event that does not concern
    it), or `default` if none does."""
    value = default
    for e in events:
        if e.ts > ts:
            break
        said = told(e)
        if said is not _SILENT:
            value = said
    return value


def _lent_prio(a, tid, ts):
    """The priority lent to `tid` by inheritance at `ts`, or None."""
    def told(p):
        if p.pid != tid:
            return _SILENT
        return p.newprio if p.newprio < p.oldprio else None
    return _last_told(a.pi, ts, told)


def _next_switch_from(a, tid, after):
    for e in a.events:
        if e.ts >= after and e.event == "sched_switch" and e.prev_pid == tid:
            return e
    return None


def _unlock_after_posts(a, manager, start, end, inside):
    """When a thread waited on the lock during the poll, its release by the
    manager is the kernel's own sign that the posts came under the lock."""
    unlocks = [w for w in a.wakes if w.cause == "unlock" and w.waker == manager
               and start <= w.ts <= end]
    if not unlocks:
        return ""
    last_post = max(w.ts for w in inside)
    return (f"; the manager released a waiter on the lock {us(unlocks[0].ts - last_post):.0f} "
            f"us after its last post")


def check_lock_waits(a):
    """Every wait on the program's lock: its length, the holder, whether the
    holder was boosted, and the time a thread of lower priority than the
    waiter ran while the holder was ready (priority inversion)."""
    waits = a.lock_waits
    pi = any(w.cmd != FUTEX_WAIT for w in waits)
    kind = "PI" if pi else "plain"
    rows = [_info(f"lock waits: {len(waits)} on the program's lock ({kind if waits else 'none'})",
                  "address " + (", ".join(hex(x) for x in sorted(a.lock_addresses)) or
                                     "never waited on") +
                 f"; {len(a.pi)} sched_pi_setprio events")]
    for index, w in enumerate(waits, 1):
        waiter = a.name(w.waiter)
        holder = a.holder_of(w)
        waiter_prio = _prio_at(a, w.waiter, w.start)
        boosted = any(p.pid == holder and w.start <= p.ts <= w.end
                      and p.newprio <= waiter_prio for p in a.pi) if holder else False
        inverted, others = _inversion(a, holder, waiter_prio, w.start, w.end)
        held = f"held by {a.name(holder)}" if holder else "holder not seen"
        figures = (f"{waiter} (prio {waiter_prio}) at +{(w.start - a.run.first) / 1e9:.3f} s "
                   f"waited {us(w.end - w.start):.0f} us, {held}, "
                   f"{'boosted' if boosted else 'not boosted'}")
        if others:
            figures += "; while the holder was ready: " + ", ".join(
                f"{n} {us(t):.0f} us" for n, t in sorted(others.items(), key=lambda x: -x[1]))
        rows.append(_row(f"lock wait {index}: no inversion", inverted == 0, figures))
    return rows


def _prio_at(a, tid, ts):
    """The kernel's prio of `tid` at its last switch up to `ts`."""
    def told(e):
        if e.event != "sched_switch":
            return _SILENT
        if e.prev_pid == tid:
            return e.prev_prio
        return e.next_prio if e.next_pid == tid else _SILENT
    return _last_told(a.events, ts, told, DEFAULT_POLICY_PRIO)


def _inversion(a, holder, waiter_prio, low, high):
    """(ns, {name: ns}) that threads of lower priority than the waiter, other
    than the holder, ran on the holder's CPU while the holder was ready."""
    if holder is None or holder not in a.spans:
        return 0, {}
    found = ran_while_ready(a.spans, a.cpus, holder, low, high, lambda r: r.prio > waiter_prio)
    others = {}
    for (pid, comm), ns in found.items():
        name = a.name(pid, comm)
        others[name] = others.get(name, 0) + ns
    return sum(found.values()), others


def check_catch_up(a):
    """After the hold, on one CPU, the activations missed run in priority
    order: each task's burst of lines ends before the next task's begins."""
    hold = a.run.hold
    if hold is None:
        return [_info("catch-up after a hold", "no hold in this run")]
    cont = min([t for t in a.conts if t >= hold[0]] or [hold[1]])
    bursts = []
    for role in sorted((r for r in a.tid_of if a.facts.task_of_thread(r) is not None),
                       key=lambda r: role_order(a.facts, r)):
        tid = a.tid_of[role]
        # The burst ends at the first sleep that really blocks, not at a
        # short block on the terminal or a lock on the way.
        blocks = [s.start for s in a.spans[tid] if s.state == "blocked" and s.start > cont]
        slept = [enter for enter, leave in a.sleep_spans[tid]
                 if enter > cont and any(enter <= b <= leave for b in blocks)]
        first_block = slept[0] if slept else a.run.last
        lines = [t for t in a.lines[tid] if cont < t <= first_block]
        if lines:
            bursts.append((role, lines))
    hold_ms = (hold[1] - hold[0]) / 1e6
    figures = ", ".join(f"{r} {len(ls)} lines +{us(ls[0] - cont):.0f}..{us(ls[-1] - cont):.0f} us"
                        for r, ls in bursts)
    if a.run.cpu is None:
        return [_info(f"catch-up after a {hold_ms:.0f} ms hold (several CPUs: order not checked)",
                      figures or "no line")]
    ordered = all(bursts[i][1][-1] < bursts[i + 1][1][0] for i in range(len(bursts) - 1))
    return [_row(f"catch-up after a {hold_ms:.0f} ms hold: priority order", ordered and
                 bool(bursts), figures or "no line after the hold")]


# The top-level buffer stays at its smallest from boot until something first
# traces into it, and reads "7 (expanded: 1410)" until then; allocated, it
# reads "1410", and nothing takes it back to the first state. The size it
# is allocated at may be rounded up to whole pages: "expanded: 1408" has been
# seen to become 1410.
_UNEXPANDED = re.compile(r"^\s*\d+ \(expanded: (\d+)\)\s*$")
PAGE_KB = 4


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
        if unexpanded and (new or "").strip().isdigit() and \
                0 <= int(new) - int(unexpanded[1]) < PAGE_KB:
            expanded = int(new)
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


def verdict(row):
    """What the table shows in its holds column: yes, NO, or info."""
    if row.kind == "info":
        return "info"
    return "yes" if row.holds else "NO"


def failed(rows):
    """The rows of kind "check" that do not hold."""
    return [r for r in rows if r.kind == "check" and not r.holds]


def exit_status(rows):
    """The tool's exit status for its rows: 1 when a check fails, else 0."""
    return 1 if failed(rows) else 0


def format_table(rows):
    width = max(len(r.check) for r in rows)
    out = [f"{'check':<{width}}  holds  figures", f"{'-' * width}  -----  -------"]
    for r in rows:
        out.append(f"{r.check:<{width}}  {verdict(r):<5}  {r.figures}")
    checks = [r for r in rows if r.kind == "check"]
    bad = failed(rows)
    out.append(f"{len(checks) - len(bad)} of {len(checks)} checks hold"
               + (f"; failed: {', '.join(r.check for r in bad)}" if bad else "")
               + f"; {len(rows) - len(checks)} rows of information")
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
