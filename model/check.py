# SPDX-License-Identifier: MIT
"""One check of the mode protocol's model with spin: builds spin's verifier
for one property of model/modes.pml, with a planted fault or none, runs an
exhaustive search and says what it proved or refuted, with the states
stored, the depth, the memory, the time and whether the search was
complete.

    check.py --model modes.pml --table table.pml --work DIR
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
    says: str  # what a complete search without an error proves
    defines: tuple  # the macros of modes.pml that compile it in
    liveness: bool  # an LTL claim under weak fairness, else a safety search
    errors: tuple  # the counterexamples that refute it, as pan names them


ASSERTION = "assertion violated"
CYCLE = "acceptance cycle"
END_STATE = "invalid end state"

PROPERTIES = {
    "no_deadlock": Property(
        "no state in which the console, the manager and every task are stuck", (), False, (END_STATE,)
    ),
    "no_lost_wakeup": Property(
        "once the requests stop and the last one is in force, no task active in it stays waiting",
        ("LTL_NO_LOST_WAKEUP",),
        True,
        (CYCLE,),
    ),
    "silence_comes": Property(
        "once the mode has settled, every task inactive in it ends up waiting for good, after "
        "the line of its check in flight and one line for each counted post, no more and no fewer",
        ("LTL_SILENCE", "PROP_SILENCE_LINES"),
        True,
        (CYCLE, ASSERTION),
    ),
    "wait_without_lock": Property(
        "nobody waits on a semaphore while holding the lock", ("PROP_WAIT_WITHOUT_LOCK",), False, (ASSERTION,)
    ),
    "whole_mode": Property(
        "a task's mode check sees the mode in force before or after a poll, never in between",
        ("PROP_WHOLE_MODE",),
        False,
        (ASSERTION,),
    ),
    "posts_counted": Property(
        "every post lets exactly one wait through: a wait passes only on a post, and blocks only "
        "when every post has been used",
        ("PROP_POSTS_COUNTED",),
        False,
        (ASSERTION,),
    ),
    "no_line_after_change": Property(
        "a task never prints after the change that makes it inactive",
        ("CLAIM_NO_LINE_AFTER_CHANGE",),
        False,
        (ASSERTION,),
    ),
    "resumes_active": Property(
        "a task that passes its wait is active in the mode in force", ("CLAIM_RESUMES_ACTIVE",), False, (ASSERTION,)
    ),
}

FAULTS = {
    "post_waiting_only": "the manager posts only the tasks that are waiting",
    "binary_semaphore": "a semaphore that does not count: a post sets it to 1",
    "wait_holding_lock": "the task waits on its semaphore while holding the lock",
    "check_reads_requested": "the task's mode check reads requested_mode",
    "release_before_posts": "the manager lets go of the lock between storing the mode and posting",
    "check_without_lock": "the task's mode check does not take the lock",
    "swapped_modes": "activate_new_task is given the old mode for the new and the new for the old",
    "wait_without_count": "the wait passes whether or not a post is counted",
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


def build_verifier(args, prop, work, compiler):
    """Writes pan.c for the property and compiles it into work/pan."""
    must_run(["spin", "-a"] + spin_defines(args, prop) + ["modes.pml"], work, "spin -a")
    flags = ["-O2", "-w", f"-DMEMLIM={args.memory_mb}", "-DCOLLAPSE"]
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


# The task phases of modes.pml, by value.
PHASES = ("about to check the mode", "its line due", "about to wait", "waiting", "resumed, its line due")


def end_state(lines, work):
    """The shared state at a trail's end, from the values that spin prints there."""
    values = dict(re.findall(r"^\s+(\w+(?:\[\d+\])?) = (\d+)$", "\n".join(lines), re.M))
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
    return summary


def readable_trail(args, prop, work):
    """The counterexample, replayed by spin: the protocol's steps, one a
    line, then the state at its end. In a cycle's trail a task's step that
    repeats one shown since the last request or poll is left out."""
    _, output = run(["spin", "-t"] + spin_defines(args, prop) + ["modes.pml"], work)
    lines = output.splitlines()
    with open(os.path.join(work, "modes.pml"), encoding="utf-8") as model:
        source = model.read().splitlines()
    steps, seen, left_out = [], set(), 0
    for index, line in enumerate(lines):
        text = line.strip()
        if text.startswith("spin: trail ends"):
            if left_out:
                steps.append(f"({left_out} repeated steps of the tasks left out)")
            return steps + [text] + end_state(lines[index:], work)
        if text.startswith(("console:", "manager:")) or "START OF CYCLE" in text:
            seen.clear()
        elif text.startswith("task ") and prop.liveness and text in seen:
            left_out += 1
            continue
        elif "Error: assertion violated" in text:
            line = int(figure(r"modes\.pml:(\d+)", text, "0"))
            text = f"assertion violated at modes.pml:{line}: {source[line - 1].strip() if line else '?'}"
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

    os.makedirs(args.work, exist_ok=True)
    shutil.copy(args.model, os.path.join(args.work, "modes.pml"))
    shutil.copy(args.table, os.path.join(args.work, "table.pml"))
    for stale in ("modes.pml.trail", "pan"):
        if os.path.exists(os.path.join(args.work, stale)):
            os.remove(os.path.join(args.work, stale))

    planted = f" with a planted fault: {FAULTS[args.fault]}" if args.fault else ""
    print(f"property {args.property}: {prop.says}")
    print(f"model: {args.requests} requests{planted}")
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
            print("PROVED")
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
