# SPDX-License-Identifier: MIT
"""One check of a model of rtmodes with spin: builds spin's verifier for
one property of model/modes.pml (the mode protocol) or model/priorities.pml
(the lock and the priorities on one CPU), with a planted fault or none,
runs an exhaustive search and says what it proved or refuted, with the
states stored, the depth, the memory, the time and whether the search was
complete.

    check.py --model modes.pml|priorities.pml --table table.pml --work DIR
             --property NAME [--fault NAME] --expect proved|refuted
             [--requests N] [--hash-bits N] [--memory-mb N]
             [--documented-in FILE.md]

--expect proved: passes when the search is complete and finds no error.
--expect refuted: passes when spin finds a counterexample of the kind the
property gives; the shortest one for a safety property. Its trail is
printed, one step of the protocol a line. --expect incomplete: passes when
the search stops at the depth or memory limit given, and says so; it shows
that such a search is never taken for a proof. Exit status 0 as expected, 1 not,
77 (a skip, with a "skipped:" line) when spin or a C compiler is missing."""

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


@dataclass(frozen=True)
class Property:
    model: str  # the model it is a property of
    says: str  # what a complete search without an error proves
    defines: tuple  # the macros of the model that compile it in
    liveness: bool  # an LTL claim under weak fairness, else a safety search
    errors: tuple  # the counterexamples that refute it, as pan names them
    structural: bool = False  # it holds by the model's construction: no proof of the protocol


ASSERTION = "assertion violated"
CYCLE = "acceptance cycle"
END_STATE = "invalid end state"

MODES = "modes.pml"
PRIORITIES = "priorities.pml"

PROPERTIES = {
    "no_deadlock": Property(
        MODES, "no state in which the console, the manager and every task are stuck", (), False, (END_STATE,)
    ),
    "no_lost_wakeup": Property(
        MODES,
        "once the requests stop and the last one is in force, no task active in it stays waiting",
        ("LTL_NO_LOST_WAKEUP",),
        True,
        (CYCLE,),
    ),
    "silence_comes": Property(
        MODES,
        "once the mode has settled, every task inactive in it ends up waiting for good, after "
        "the line of its check in flight and one line for each entry into activity it has not "
        "spent, no more and no fewer",
        ("LTL_SILENCE", "PROP_SILENCE_LINES"),
        True,
        (CYCLE, ASSERTION),
    ),
    "one_post_per_entry": Property(
        MODES,
        "outside a change, every row's semaphore holds exactly its entries into activity that no "
        "passed wait has spent: one post for each entry, at the change that makes it, none other, "
        "and a wait passes only on one of them",
        ("PROP_ONE_POST_PER_ENTRY",),
        False,
        (ASSERTION,),
    ),
    "whole_mode": Property(
        MODES,
        "a task's mode check sees the mode in force before or after a poll, never in between",
        ("PROP_WHOLE_MODE",),
        False,
        (ASSERTION,),
        structural=True,
    ),
    "no_line_after_change": Property(
        MODES,
        "a task never prints after the change that makes it inactive",
        ("CLAIM_NO_LINE_AFTER_CHANGE",),
        False,
        (ASSERTION,),
    ),
    "resumes_active": Property(
        MODES,
        "a task that passes its wait is active in the mode in force",
        ("CLAIM_RESUMES_ACTIVE",),
        False,
        (ASSERTION,),
    ),
    "nothing_below_runs": Property(
        PRIORITIES,
        "on one CPU, while a task waits for the lock, no thread of lower priority than the task "
        "runs unless it holds the lock",
        (),
        False,
        (ASSERTION,),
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
    "short_loop": (MODES, "the manager's posting loop stops short, before the last row that can enter activity"),
    "plain_mutex": (PRIORITIES, "the lock is a plain mutex: its holder keeps its own priority"),
    "inherit_first_waiter": (PRIORITIES, "the holder of the lock takes the priority of its first waiter only"),
    "sem_wait_holding_lock": (PRIORITIES, "the task waits on its semaphore while holding the lock"),
    "read_holding_lock": (PRIORITIES, "the console waits for a key while holding the lock"),
    "sleep_holding_lock": (PRIORITIES, "the manager sleeps before it lets go of the lock"),
}

# pan's words for a search that stopped short of the whole state space.
INCOMPLETE = ("max search depth too small", "out of memory", "reached -DMEMLIM bound", "Search not completed")


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--property", required=True, choices=sorted(PROPERTIES))
    parser.add_argument("--fault", choices=sorted(FAULTS))
    parser.add_argument("--expect", required=True, choices=("proved", "refuted", "incomplete"))
    parser.add_argument("--requests", type=int, default=8)
    parser.add_argument("--hash-bits", type=int, default=20)
    parser.add_argument("--memory-mb", type=int, default=4096)
    parser.add_argument("--depth", type=int, default=100000)
    parser.add_argument("--documented-in", help="a Markdown file that shows the counterexample's steps")
    return parser.parse_args()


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


def spin_defines(args, prop):
    defines = [f"-DREQUESTS={args.requests}"] + [f"-D{name}" for name in prop.defines]
    if args.fault:
        defines.append(f"-DFAULT_{args.fault.upper()}")
    return defines


# The verifier's optimisation for each model: the priorities' search is
# small and its guards long, so optimising them takes longer than it saves.
OPTIMISATION = {MODES: "-O2", PRIORITIES: "-O0"}


def build_verifier(args, prop, work, compiler):
    """Writes pan.c for the property and compiles it into work/pan."""
    must_run(["spin", "-a"] + spin_defines(args, prop) + [prop.model], work, "spin -a")
    flags = [OPTIMISATION[prop.model], "-w", f"-DMEMLIM={args.memory_mb}", "-DCOLLAPSE"]
    if prop.liveness:
        # Weak fairness needs room for every process: the console, the
        # manager, init and the tasks, and one more, as pan asks.
        flags.append(f"-DNFAIR={3 + len(modelled_tasks(work)) + 1}")
    else:
        flags.append("-DSAFETY")
        if args.expect == "refuted":
            # The shortest counterexample; a depth-first search, which
            # reduces the interleavings better, proves with fewer states.
            flags.append("-DBFS")
    must_run([compiler] + flags + ["-o", "pan", "pan.c"], work, "compiling the verifier")


def search(args, prop, work):
    command = ["./pan", f"-m{args.depth}", f"-w{args.hash_bits}", "-n"]
    if prop.liveness:
        command += ["-a", "-f"]
    elif prop.errors != (END_STATE,):
        command.append("-E")  # a run that ends is no fault of these properties
    _, output = run(command, work)
    return output


def figure(pattern, output, default="?"):
    found = re.search(pattern, output)
    return found.group(1) if found else default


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


def readable_trail(args, prop, work):
    """The counterexample, replayed by spin: the protocol's steps, one a
    line, then the state at its end. In a cycle's trail a task's step that
    repeats one shown since the last request or poll is left out."""
    _, output = run(["spin", "-t"] + spin_defines(args, prop) + [prop.model], work)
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
        elif text.startswith("task ") and prop.liveness and text in seen:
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


def report(args, prop, output, seconds):
    """Prints what the search did. Result: the error pan reported, or None."""
    errors = int(figure(r"errors: (\d+)", output, "-1"))
    reported = figure(r"pan:1: (.*?) \(at depth", output, "")
    error = next((kind for kind in (ASSERTION, CYCLE, END_STATE) if reported.startswith(kind)), None)
    complete = "Full statespace search" in output and not any(word in output for word in INCOMPLETE)
    kind = "liveness under weak fairness" if prop.liveness else "safety, breadth-first" if "Breadth-First" in output else "safety"
    states = figure(r"([0-9.e+]+) states, stored", output)
    depth = figure(r"depth reached (\d+)", output)
    memory = figure(r"([0-9.]+)\s+total actual memory usage", output)
    # pan stopped before its first state reports no sensible time.
    search_s = figure(r"elapsed time ([0-9.e+]+) seconds", output) if states != "0" else "?"
    print(
        f"search ({kind}): states stored {states}, depth reached {depth}, memory {memory} MB, "
        f"time {search_s} s in the search ({seconds:.1f} s with spin and the compiler)"
    )
    if errors == 0:
        print("search complete: the whole state space, no depth or memory limit reached"
              if complete else "search INCOMPLETE: " + ", ".join(w for w in INCOMPLETE if w in output))
    return errors, error, complete


def main():
    args = parse_args()
    prop = PROPERTIES[args.property]
    compiler = os.environ.get("CC") or "cc"
    if shutil.which("spin") is None:
        skip("spin is not installed (apt-get install spin)")
    if shutil.which(compiler) is None:
        skip(f"no C compiler ({compiler}) to build spin's verifier (apt-get install gcc)")

    for model, what in [(prop.model, "property")] + ([(FAULTS[args.fault][0], "fault")] if args.fault else []):
        if os.path.basename(args.model) != model:
            print(f"the {what} belongs to {model}, not to {args.model}")
            return 1

    os.makedirs(args.work, exist_ok=True)
    shutil.copy(args.model, os.path.join(args.work, prop.model))
    shutil.copy(args.table, os.path.join(args.work, "table.pml"))
    for stale in (prop.model + ".trail", "pan"):
        if os.path.exists(os.path.join(args.work, stale)):
            os.remove(os.path.join(args.work, stale))

    planted = f" with a planted fault: {FAULTS[args.fault][1]}" if args.fault else ""
    print(f"property {args.property}: {prop.says}")
    if prop.structural:
        print("a structural invariant: it holds by the model's construction, and proves nothing of the protocol")
    bound = f"{args.requests} requests" if prop.model == MODES else "keys and wake-ups without bound"
    print(f"model: {prop.model}, {bound}{planted}")
    started = time.monotonic()
    build_verifier(args, prop, args.work, compiler)
    output = search(args, prop, args.work)
    errors, error, complete = report(args, prop, output, time.monotonic() - started)

    if errors < 0:
        print(f"pan gave no verdict:\n{output}")
        return 1
    if errors == 0:
        if not complete:
            if args.expect == "incomplete":
                print("as expected: a search cut short is no proof")
                return 0
            print(output)
            return 1
        if args.expect == "proved":
            print("HOLDS, as the model is built" if prop.structural else "PROVED")
            return 0
        print("NOT REFUTED: spin accepts what it should refuse")
        return 1
    if error not in prop.errors:
        print(f"spin found an error of another kind than this property's: {error}\n{output}")
        return 1
    print(f"REFUTED: {error}. The trail:")
    trail = readable_trail(args, prop, args.work)
    for step in trail:
        print("    " + step)
    if args.expect != "refuted":
        return 1
    return 0 if args.documented_in is None or documented(trail, args.documented_in) else 1


if __name__ == "__main__":
    sys.exit(main())
