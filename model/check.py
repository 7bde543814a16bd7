# SPDX-License-Identifier: MIT
"""The checks of the models of rtmodes with spin, each declared here once
with the verdict it expects: the properties of model/modes.pml (the mode
protocol) and model/priorities.pml (the lock and the priorities on one
CPU), the witnesses that what they speak of happens, and the faults
planted against them. A check builds spin's verifier for one property,
with a planted fault or none, runs the search and says what it proved or
refuted, with the states stored, the depth, the memory, the time and
whether the search was complete.

    check.py --list [--every-task]    the checks' names, one a line
    check.py --markdown               model/README.md's table of the checks
    check.py --check NAME --models DIR --table table.pml --work DIR
             [--requests N] [--hash-bits N] [--documented-in FILE.md]

A check passes when pan's verdict is the one it expects: proved (the search
is complete and finds no error), refuted (spin finds a counterexample of
the kind the property gives, the shortest one for a safety property; its
trail is printed, one step of the protocol a line), or incomplete (the
search stops at the depth or memory limit the check sets, which is never
taken for a proof). Nothing that pan does not show is believed: a macro
the model never names, a liveness property without its never claim, a
warning of pan's, a non-zero exit of pan, or a summary without its verdict
lines fails the check. Exit status 0 as expected, 1 not, 77 (a skip, with a
"skipped:" line) when spin or a C compiler is missing."""

import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass

SKIPPED = 77

MODES = "modes.pml"
PRIORITIES = "priorities.pml"

ASSERTION = "assertion violated"
CYCLE = "acceptance cycle"
END_STATE = "invalid end state"

# What a property is: each kind's checks without a fault expect one verdict.
PROOF = "proof"  # what the protocol guarantees
STRUCTURE = "structure"  # holds by the model's construction: no proof of the protocol
CLAIM = "claim"  # a documented caveat: spin shows how it fails
WITNESS = "witness"  # "this never happens", of a behaviour the proofs speak of: spin must show it happening


@dataclass(frozen=True)
class Property:
    model: str  # the model it is a property of
    says: str  # what a complete search without an error shows
    defines: tuple  # the macros of the model that compile it in
    errors: tuple  # the counterexamples that refute it, as pan names them
    kind: str = PROOF
    ltl: str = None  # the never claim of a liveness property, checked under weak fairness


PROPERTIES = {
    "no_deadlock": Property(
        MODES, "no state in which the console, the manager and every task are stuck", (), (END_STATE,)
    ),
    "no_lost_wakeup": Property(
        MODES,
        "once the requests stop and the last one is in force, no task active in it stays waiting",
        ("LTL_NO_LOST_WAKEUP",),
        (CYCLE,),
        ltl="no_lost_wakeup",
    ),
    "silence_comes": Property(
        MODES,
        "once the mode has settled, every task inactive in it ends up waiting for good, after "
        "the line of its check in flight and one line for each entry into activity it has not "
        "spent, no more and no fewer",
        ("LTL_SILENCE", "PROP_SILENCE_LINES"),
        (CYCLE, ASSERTION),
        ltl="silence_comes",
    ),
    "one_post_per_entry": Property(
        MODES,
        "outside a change, every row's semaphore holds exactly its entries into activity that no "
        "passed wait has spent: one post for each entry, at the change that makes it, none other, "
        "and a wait passes only on one of them",
        ("PROP_ONE_POST_PER_ENTRY",),
        (ASSERTION,),
    ),
    "whole_mode": Property(
        MODES,
        "a task's mode check sees the mode in force before or after a poll, never in between",
        ("PROP_WHOLE_MODE",),
        (ASSERTION,),
        kind=STRUCTURE,
    ),
    "no_line_after_change": Property(
        MODES,
        "a task never prints after the change that makes it inactive",
        ("CLAIM_NO_LINE_AFTER_CHANGE",),
        (ASSERTION,),
        kind=CLAIM,
    ),
    "resumes_active": Property(
        MODES,
        "a task that passes its wait is active in the mode in force",
        ("CLAIM_RESUMES_ACTIVE",),
        (ASSERTION,),
        kind=CLAIM,
    ),
    "change_applied": Property(
        MODES, "the manager never applies a change", ("WITNESS_CHANGE_APPLIED",), (ASSERTION,), kind=WITNESS
    ),
    "resumes_after_post": Property(
        MODES,
        "no task passes its wait on a post",
        ("WITNESS_RESUMES_AFTER_POST",),
        (ASSERTION,),
        kind=WITNESS,
    ),
    "nothing_below_runs": Property(
        PRIORITIES,
        "on one CPU, while a task waits for the lock, no thread of lower priority than the task "
        "runs unless it holds the lock",
        ("PROP_NOTHING_BELOW_RUNS",),
        (ASSERTION,),
    ),
    "exact_priority": Property(
        PRIORITIES,
        "on one CPU, at every step, each thread's priority is exactly its own (the manager's "
        "descriptor's until its first change, the one after a change from then on), raised to "
        "its highest waiter's while it holds the lock, and nothing more",
        ("PROP_EXACT_PRIORITY",),
        (ASSERTION,),
    ),
    "drop_applied": Property(
        PRIORITIES,
        "the manager never applies a change and drops its priority",
        ("WITNESS_CHANGE_APPLIED",),
        (ASSERTION,),
        kind=WITNESS,
    ),
    "waits_for_lock": Property(
        PRIORITIES,
        "no task waits for the lock while another thread holds it",
        ("WITNESS_WAITS_FOR_LOCK",),
        (ASSERTION,),
        kind=WITNESS,
    ),
    "load_over_holder": Property(
        PRIORITIES,
        "the real-time load never runs while a thread below it that holds the lock is ready",
        ("WITNESS_LOAD_OVER_HOLDER",),
        (ASSERTION,),
        kind=WITNESS,
    ),
}

FAULTS = {
    "post_waiting_only": (MODES, "the manager posts only the tasks that are waiting"),
    "binary_semaphore": (MODES, "a semaphore that does not count: a post sets it to 1"),
    "wait_holding_lock": (MODES, "the task waits on its semaphore while holding the lock"),
    "check_reads_requested": (MODES, "the task's mode check reads requested_mode"),
    "release_before_posts": (MODES, "the manager lets go of the lock between storing the mode and posting"),
    "check_without_lock": (MODES, "the task's mode check does not take the lock"),
    "swapped_modes": (MODES, "activate_new_task is given the old mode for the new and the new for the old"),
    "wait_without_count": (MODES, "the wait passes whether or not a post is counted"),
    "post_every_active": (MODES, "the manager posts every task active in the new mode"),
    "post_every_change": (MODES, "the manager posts every task whose activity changes, entering or leaving"),
    "post_twice": (MODES, "the manager posts each entering task twice"),
    "short_loop": (
        MODES,
        "the manager's posting loop stops short, before the last row that some change makes enter activity",
    ),
    "plain_mutex": (PRIORITIES, "the lock is a plain mutex: its holder keeps its own priority"),
    "inherit_first_waiter": (PRIORITIES, "the holder of the lock takes the priority of its first waiter only"),
    "sem_wait_holding_lock": (PRIORITIES, "the task waits on its semaphore while holding the lock"),
    "read_holding_lock": (PRIORITIES, "the console waits for a key while holding the lock"),
    "sleep_holding_lock": (PRIORITIES, "the manager sleeps before it lets go of the lock"),
    "lent_kept": (PRIORITIES, "the lent priority is not reset when the lock is let go"),
    "boost_kept": (PRIORITIES, "the holder keeps for good the priority the lock lent it"),
    "no_drop": (PRIORITIES, "the manager never drops its priority at a change"),
}

PROVED = "proved"
REFUTED = "refuted"
INCOMPLETE = "incomplete"


@dataclass(frozen=True)
class Check:
    property: str
    expect: str  # PROVED, REFUTED or INCOMPLETE
    fault: str = None  # the FAULTS entry planted, or none
    limit: tuple = ()  # for INCOMPLETE: the depth or memory limit, as ("depth", 50) or ("memory", 10)
    documented: bool = False  # its trail is the one model/README.md shows
    every_task: bool = False  # run only when every task is modelled

    @property
    def name(self):
        if self.fault:
            return f"fault.{self.fault}.{self.property}"
        if self.limit:
            return f"limit.{self.limit[0]}"
        kind = PROPERTIES[self.property].kind
        return self.property if kind == PROOF else f"{kind}.{self.property}"


def faults(fault, *properties, every_task=False):
    return [Check(p, REFUTED, fault, every_task=every_task) for p in properties]


# Every check, run by CTest as model.NAME, with the verdict it expects.
CHECKS = [
    # What the protocol guarantees.
    Check("no_deadlock", PROVED),
    Check("no_lost_wakeup", PROVED),
    Check("silence_comes", PROVED),
    Check("one_post_per_entry", PROVED),
    Check("nothing_below_runs", PROVED),
    Check("exact_priority", PROVED),
    # What holds by the model's construction: a check that the model is
    # built as the program is.
    Check("whole_mode", PROVED),
    # That what the proofs of each model speak of happens in it.
    Check("change_applied", REFUTED),
    Check("resumes_after_post", REFUTED),
    Check("drop_applied", REFUTED),
    Check("waits_for_lock", REFUTED),
    Check("load_over_holder", REFUTED),
    # The documented caveats, shown by their shortest trails.
    Check("no_line_after_change", REFUTED, documented=True),
    Check("resumes_active", REFUTED, documented=True),
    # Planted faults, each refused by the properties that guard against it.
    *faults("post_waiting_only", "no_lost_wakeup", "one_post_per_entry", "silence_comes"),
    *faults("binary_semaphore", "one_post_per_entry", "silence_comes"),
    *faults("wait_holding_lock", "no_deadlock"),
    *faults("check_reads_requested", "no_lost_wakeup"),
    # These two change no behaviour the protocol's properties see.
    *faults("release_before_posts", "whole_mode"),
    *faults("check_without_lock", "whole_mode"),
    *faults("swapped_modes", "no_lost_wakeup", "one_post_per_entry", "silence_comes"),
    *faults("wait_without_count", "silence_comes", "one_post_per_entry"),
    # The extra posts go to tasks that never wait, so no line shows them.
    *faults("post_every_active", "one_post_per_entry"),
    *faults("post_every_change", "one_post_per_entry", "silence_comes"),
    *faults("post_twice", "one_post_per_entry", "silence_comes"),
    *faults("short_loop", "one_post_per_entry"),
    # With every task modelled, the tasks the short loop leaves out run, and
    # their lost wake-up shows.
    *faults("short_loop", "no_lost_wakeup", every_task=True),
    Check("nothing_below_runs", REFUTED, "plain_mutex", documented=True),
    *faults("plain_mutex", "exact_priority"),
    *faults("inherit_first_waiter", "nothing_below_runs", "exact_priority"),
    *faults("sem_wait_holding_lock", "nothing_below_runs"),
    *faults("read_holding_lock", "nothing_below_runs"),
    *faults("sleep_holding_lock", "nothing_below_runs"),
    *faults("lent_kept", "exact_priority"),
    *faults("boost_kept", "exact_priority"),
    *faults("no_drop", "exact_priority"),
    # Searches cut short on purpose: the limits are seen, and never taken for a proof.
    Check("silence_comes", INCOMPLETE, limit=("depth", 50)),
    Check("silence_comes", INCOMPLETE, limit=("memory", 16)),
]


def check_named(name):
    return next((check for check in CHECKS if check.name == name), None)


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("--list", action="store_true", help="print the checks' names")
    action.add_argument("--markdown", action="store_true", help="print model/README.md's table of the checks")
    action.add_argument("--check", help="run the check of this name")
    parser.add_argument("--every-task", action="store_true", help="with --list: every task is modelled")
    parser.add_argument("--models", help="the directory of modes.pml and priorities.pml")
    parser.add_argument("--table")
    parser.add_argument("--work")
    parser.add_argument("--requests", type=int, default=8)
    parser.add_argument("--hash-bits", type=int, default=20)
    parser.add_argument("--documented-in", help="a Markdown file that shows the documented trails")
    args = parser.parse_args(argv)
    if args.check and not (args.models and args.table and args.work):
        parser.error("--check needs --models, --table and --work")
    return args


def run(command, cwd):
    """Runs command in cwd. Result: its exit status and its stdout and stderr together."""
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout


def must_run(command, cwd, what):
    status, output = run(command, cwd)
    if status != 0:
        print(f"{what} failed (exit status {status}): {' '.join(command)}\n{output}")
        sys.exit(1)
    return output


def spin_defines(args, check):
    prop = PROPERTIES[check.property]
    defines = [f"-DREQUESTS={args.requests}"] if prop.model == MODES else []
    defines += [f"-D{name}" for name in prop.defines]
    if check.fault:
        defines.append(f"-DFAULT_{check.fault.upper()}")
    return defines


def unnamed_macros(source, defines):
    """The macros of `defines` (spin's -D options) that the model's text
    never names: a misspelt guard compiles its property out."""
    names = [define[2:].split("=")[0] for define in defines]
    return [name for name in names if not re.search(rf"\b{name}\b", source)]


# The verifier's optimisation for each model: the priorities' search is
# small and its guards long, so optimising them takes longer than it saves.
OPTIMISATION = {MODES: "-O2", PRIORITIES: "-O0"}


def build_verifier(args, check, work, compiler):
    """Writes pan.c for the check and compiles it into work/pan. Result:
    what spin and the compiler said."""
    prop = PROPERTIES[check.property]
    said = must_run(["spin", "-a"] + spin_defines(args, check) + [prop.model], work, "spin -a")
    memory_mb = check.limit[1] if check.limit and check.limit[0] == "memory" else 4096
    flags = [OPTIMISATION[prop.model], "-w", f"-DMEMLIM={memory_mb}", "-DCOLLAPSE"]
    if prop.ltl:
        # Weak fairness needs room for every process: the console, the
        # manager, init and the tasks, and one more, as pan asks.
        flags.append(f"-DNFAIR={3 + len(modelled_tasks(work)) + 1}")
    else:
        flags.append("-DSAFETY")
        if check.expect == REFUTED:
            # The shortest counterexample; a depth-first search, which
            # reduces the interleavings better, proves with fewer states.
            flags.append("-DBFS")
    return said + must_run([compiler] + flags + ["-o", "pan", "pan.c"], work, "compiling the verifier")


def search(check, work, hash_bits):
    """Runs pan. Result: its exit status and its output."""
    prop = PROPERTIES[check.property]
    depth = check.limit[1] if check.limit and check.limit[0] == "depth" else 100000
    if check.limit and check.limit[0] == "memory":
        hash_bits = min(hash_bits, 20)  # a hash table that leaves the search room to start
    command = ["./pan", f"-m{depth}", f"-w{hash_bits}", "-n"]
    if prop.ltl:
        command += ["-a", "-f"]
    elif prop.errors != (END_STATE,):
        command.append("-E")  # a run that ends is no fault of these properties
    return run(command, work)


def figure(pattern, output, default="?"):
    found = re.search(pattern, output)
    return found.group(1) if found else default


# pan's words for a search that stopped short of the whole state space.
STOPPED_SHORT = ("max search depth too small", "out of memory", "reached -DMEMLIM bound")


def judge(prop, status, output):
    """What pan's exit status and output show of the property. Result: the
    verdict (PROVED, REFUTED or INCOMPLETE), the kind of error found or
    None, and what in the output cannot be believed (empty when all is
    seen); with anything in the last, the verdict is None."""
    doubts = []
    if status != 0:
        doubts.append(f"pan exited with status {status}")
    doubts += [
        f"a warning: {line.strip()}"
        for line in output.splitlines()
        if "warning" in line.lower() and "Warning: Search not completed" not in line
    ]
    errors = figure(r"depth reached \d+, errors: (\d+)", output, None)
    if errors is None:
        doubts.append('the summary has no line "State-vector ..., depth reached N, errors: N"')
    if figure(r"(\d+) states, stored", output, None) is None:
        doubts.append('the summary has no line "N states, stored"')
    claim = figure(r"never claim\s+([-+] \(.*?\))", output, None)
    wanted = f"+ ({prop.ltl})" if prop.ltl else "- (none specified)"
    if claim != wanted:
        doubts.append(f'the summary does not say "never claim {wanted}", but {claim or "nothing"}')
    if not re.search(r"assertion violations\s+\+", output):
        doubts.append('the summary does not say "assertion violations +"')
    if prop.ltl and not re.search(r"acceptance\s+cycles\s+\+ \(fairness enabled\)", output):
        doubts.append('the summary does not say "acceptance cycles + (fairness enabled)"')
    if prop.errors == (END_STATE,) and not re.search(r"invalid end states\s+\+", output):
        doubts.append('the summary does not say "invalid end states +"')
    reported = figure(r"pan:1: (.*?) \(at depth", output, "")
    error = next((kind for kind in (ASSERTION, CYCLE, END_STATE) if reported.startswith(kind)), None)
    if errors not in (None, "0"):
        if error not in prop.errors:
            doubts.append(f"pan reports {errors} error(s) of no kind of this property's: {reported or 'none named'}")
    elif error is not None:
        doubts.append(f"pan reports {error} and no error in its summary")
    if doubts:
        return None, error, doubts
    if errors != "0":
        return REFUTED, error, []
    if "Full statespace search for:" in output and not any(word in output for word in STOPPED_SHORT):
        return PROVED, None, []
    return INCOMPLETE, None, []


def modelled_tasks(work):
    """The ids of the tasks that table.pml runs, in the order it starts them."""
    with open(os.path.join(work, "table.pml"), encoding="utf-8") as table:
        return [int(n) for n in re.findall(r"run task\((\d+)\)", table.read())]


def table_figure(work, name):
    """A number that table.pml defines."""
    with open(os.path.join(work, "table.pml"), encoding="utf-8") as table:
        return int(figure(rf"#define {name} (\d+)", table.read(), "0"))


# The task phases of modes.pml, by value.
PHASES = ("about to check the mode", "its line due", "about to wait", "waiting", "resumed, its line due")


def final_values(lines):
    """The variables and their values that spin prints at a trail's end."""
    return dict(re.findall(r"^\s+(\w+(?:\[\d+\])?) = (\d+)$", "\n".join(lines), re.M))


def end_state(lines, work):
    """The shared state at a trail's end in modes.pml."""
    values = final_values(lines)
    holder = int(values.get("lock", 0))
    held = "free" if holder == 0 else "held by the manager" if holder == 1 else f"held by task {holder - 2}"
    console = "settled" if values.get("settled") == "1" else "quiet" if values.get("quiet") == "1" else "not quiet"
    summary = [
        f"at the end: the lock {held}; current_mode {values.get('current_mode')}, "
        f"requested_mode {values.get('requested_mode')}; the console {console}"
    ]
    for t in modelled_tasks(work):
        phase = PHASES[int(values.get(f"phase[{t}]", 0))]
        summary.append(f"task {t}: {phase}, semaphore count {values.get(f'task_sem[{t}]')}")
    for t in range(table_figure(work, "NUM_TASKS")):
        count, unspent = values.get(f"task_sem[{t}]"), values.get(f"unspent[{t}]")
        if count != unspent:
            summary.append(f"row {t}: semaphore count {count}, entries into activity not spent {unspent}")
    return summary


def thread_name(t, tasks):
    """The name of thread t of priorities.pml."""
    return f"task {t}" if t < tasks else ("manager", "console", "load")[t - tasks] if t < tasks + 3 else "nobody"


def end_schedule(lines, work):
    """The lock and the scheduler's view at a trail's end in priorities.pml."""
    values = final_values(lines)
    tasks = table_figure(work, "NUM_TASKS")
    holder = int(values.get("holder", 255))
    lent = int(values.get("lent", 0))
    summary = [
        "at the end: the lock free" if holder == 255 else
        f"at the end: the lock held by the {thread_name(holder, tasks)}, its own priority "
        f"{values.get(f'prio[{holder}]')}, lent {lent}"
    ]
    for t in range(tasks + 3):
        state = "waits for the lock" if values.get(f"lock_waits[{t}]") == "1" else \
            "ready" if values.get(f"ready[{t}]") == "1" else "not ready"
        summary.append(f"{thread_name(t, tasks)}: priority {values.get(f'prio[{t}]')}, {state}")
    return summary


def readable_trail(args, check, work):
    """The counterexample, replayed by spin: the protocol's steps, one a
    line, then the state at its end. In a cycle's trail a task's step that
    repeats one shown since the last request or poll is left out."""
    prop = PROPERTIES[check.property]
    _, output = run(["spin", "-t"] + spin_defines(args, check) + [prop.model], work)
    lines = output.splitlines()
    with open(os.path.join(work, prop.model), encoding="utf-8") as model:
        source = model.read().splitlines()
    steps, seen, left_out, broken = [], set(), 0, False
    for index, line in enumerate(lines):
        # spin indents each print by its process; one step may print twice.
        text = re.sub(r" {2,}", "", line.strip())
        if text.startswith("spin: trail ends"):
            if left_out:
                steps.append(f"({left_out} repeated steps of the tasks left out)")
            ending = end_state if prop.model == MODES else end_schedule
            return steps + [text] + ending(lines[index:], work)
        if broken:
            continue  # the replay goes on past the step that broke the property
        if text.startswith(("console:", "manager:", "load:")) or "START OF CYCLE" in text:
            seen.clear()
        elif text.startswith("task ") and prop.ltl and text in seen:
            left_out += 1
            continue
        elif "Error: assertion violated" in text:
            line = int(figure(rf"{re.escape(prop.model)}:(\d+)", text, "0"))
            text = f"assertion violated at {prop.model}:{line}: {source[line - 1].strip() if line else '?'}"
            broken = True
        elif not text.startswith("task "):
            continue
        seen.add(text)
        steps.append(text)
    return steps


def documented(trail, markdown):
    """Whether the Markdown file shows the trail's steps, up to the one that
    breaks the property, as one indented block; says so when not."""
    steps = list(itertools.takewhile(lambda step: not step.startswith("assertion violated"), trail))
    block = "".join(f"    {step}\n" for step in steps)
    with open(markdown, encoding="utf-8") as text:
        if block in text.read():
            return True
    print(f"{markdown} does not show this trail; its block would be:\n{block}")
    return False


def report(prop, output, seconds):
    """Prints what the search did."""
    kind = "liveness under weak fairness" if prop.ltl else "safety, breadth-first" if "Breadth-First" in output else "safety"
    states = figure(r"([0-9.e+]+) states, stored", output)
    depth = figure(r"depth reached (\d+)", output)
    memory = figure(r"([0-9.]+)\s+total actual memory usage", output)
    # pan stopped before its first state reports no sensible time.
    search_s = figure(r"elapsed time ([0-9.e+]+) seconds", output) if states != "0" else "?"
    print(
        f"search ({kind}): states stored {states}, depth reached {depth}, memory {memory} MB, "
        f"time {search_s} s in the search ({seconds:.1f} s with spin and the compiler)"
    )


# What each verdict is called, by the kind of property, as the check prints it.
SAYINGS = {
    (PROOF, PROVED): "PROVED",
    (STRUCTURE, PROVED): "HOLDS, as the model is built",
    (WITNESS, REFUTED): "WITNESSED: it happens, so the proofs of this model are not vacuous",
    (WITNESS, PROVED): "NEVER HAPPENS: the proofs of this model that speak of it hold for want of it",
}


def run_check(args, check):
    """Runs one check. Result: its exit status."""
    prop = PROPERTIES[check.property]
    compiler = os.environ.get("CC") or "cc"
    if shutil.which("spin") is None:
        skip("spin is not installed (apt-get install spin)")
    if shutil.which(compiler) is None:
        skip(f"no C compiler ({compiler}) to build spin's verifier (apt-get install gcc)")

    work = args.work
    os.makedirs(work, exist_ok=True)
    shutil.copy(os.path.join(args.models, prop.model), os.path.join(work, prop.model))
    shutil.copy(args.table, os.path.join(work, "table.pml"))
    for stale in (prop.model + ".trail", "pan"):
        if os.path.exists(os.path.join(work, stale)):
            os.remove(os.path.join(work, stale))

    planted = f" with a planted fault: {FAULTS[check.fault][1]}" if check.fault else ""
    print(f"property {check.property}: {prop.says}")
    if prop.kind == STRUCTURE:
        print("a structural invariant: it holds by the model's construction, and proves nothing of the protocol")
    if prop.kind == WITNESS:
        print("a witness: spin must refute it by showing it happen")
    bound = f"{args.requests} requests" if prop.model == MODES else "keys and wake-ups without bound"
    print(f"model: {prop.model}, {bound}{planted}")
    print(f"expected: {check.expect}")

    with open(os.path.join(work, prop.model), encoding="utf-8") as model:
        unnamed = unnamed_macros(model.read(), spin_defines(args, check))
    if unnamed:
        print(f"{prop.model} never names {', '.join(unnamed)}: the check would not be compiled in")
        return 1
    started = time.monotonic()
    said = build_verifier(args, check, work, compiler)
    status, output = search(check, work, args.hash_bits)
    report(prop, output, time.monotonic() - started)
    verdict, error, doubts = judge(prop, status, said + output)
    if doubts:
        print("pan's output does not show a verdict to believe:\n  " + "\n  ".join(doubts) + f"\n{output}")
        return 1
    if verdict == INCOMPLETE:
        print("search INCOMPLETE: " + (", ".join(w for w in STOPPED_SHORT if w in output) or "not a full search"))
    elif verdict == PROVED:
        print("search complete: the whole state space, no depth or memory limit reached")
    print(SAYINGS.get((prop.kind, verdict), verdict.upper()))
    if verdict == REFUTED:
        print(f"{error}. The trail:")
        trail = readable_trail(args, check, work)
        for step in trail:
            print("    " + step)
        if check.documented and args.documented_in and not documented(trail, args.documented_in):
            return 1
    if verdict != check.expect:
        print(f"expected {check.expect}, not {verdict}")
        return 1
    return 0


def markdown():
    """model/README.md's table of the checks: one row a check, with the
    verdict it expects and what it checks."""
    rows = ["| check | expects | of the property, or the fault planted |", "|---|---|---|"]
    for item in CHECKS:
        prop = PROPERTIES[item.property]
        what = f"{prop.model}: {prop.says}"
        if item.fault:
            what = f"{prop.model}: {FAULTS[item.fault][1]}"
        if item.limit:
            unit = " MB" if item.limit[0] == "memory" else ""
            what = f"`{item.property}`, the search cut short at a {item.limit[0]} of {item.limit[1]}{unit}"
        if item.every_task:
            what += " (only with every task modelled)"
        rows.append(f"| `model.{item.name}` | {item.expect} | {what} |")
    return "\n".join(rows) + "\n"


def main(argv):
    args = parse_args(argv)
    if args.list:
        print("\n".join(check.name for check in CHECKS if args.every_task or not check.every_task))
        return 0
    if args.markdown:
        sys.stdout.write(markdown())
        return 0
    check = check_named(args.check)
    if check is None:
        print(f"no check is named {args.check}")
        return 1
    return run_check(args, check)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
