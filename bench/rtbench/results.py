# SPDX-License-Identifier: MIT
"""The dated results file (docs/results.md): each tool rewrites a section
of its own, between two markers, with the date, the commit, the machine
and the command it ran; the rest of the file stays as it was."""

import datetime
import os
import platform
import subprocess

from . import procfs
from .facts import REPO

HEADER = """# Measurements

Figures from the bench tools, as they printed them, each with the date,
the commit and the machine it came from. The tools rewrite their own
sections (`--results docs/results.md`); bench/README.md says how to read
them. They describe one machine at one time, not the program's behaviour.
"""


def _begin(tool):
    return f"<!-- begin {tool} -->"


def _end(tool):
    return f"<!-- end {tool} -->"


def preemption():
    """The kernel's preemption model, as far as this machine shows it."""
    for path in ("/sys/kernel/debug/sched/preempt",):
        try:
            with open(path) as f:
                chosen = [w for w in f.read().split() if w.startswith("(")]
                if chosen:
                    return chosen[0].strip("()")
        except OSError:
            pass
    version = platform.version()
    for model in ("PREEMPT_RT", "PREEMPT_DYNAMIC", "PREEMPT"):
        if model in version:
            return model
    return "none stated"


def commit(results_path=None):
    """The commit measured, with "+changes" when tracked files other than
    the results file itself differ from it."""
    done = subprocess.run(["git", "-C", REPO, "rev-parse", "--short=12", "HEAD"],
                          capture_output=True, text=True)
    revision = done.stdout.strip() or "unknown"
    exclude = [f":(exclude){os.path.relpath(os.path.abspath(results_path), REPO)}"] \
        if results_path else []
    changed = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no",
                              "--", ".", *exclude], capture_output=True, text=True).stdout
    return revision + (" with uncommitted changes" if changed.strip() else "")


def emulation(cmdline_path="/proc/cmdline", cpuinfo_path="/proc/cpuinfo"):
    """What runs this kernel, when it is not the machine itself: "" on bare
    metal. A guest booted by tests/guest/rt_guest.py names its accelerator
    on the kernel's command line (rtmodes.guest=tcg or =kvm); under software
    emulation (TCG) every figure of time is the emulator's, not the
    kernel's."""
    try:
        with open(cmdline_path) as f:
            words = f.read().split()
    except OSError:
        words = []
    if "rtmodes.guest=tcg" in words:
        return ("software-emulated guest (qemu TCG): its latency is the emulator's, "
                "not the kernel's")
    if "rtmodes.guest=kvm" in words:
        return "virtual machine (qemu with KVM)"
    try:
        with open(cpuinfo_path) as f:
            if any(line.startswith("flags") and " hypervisor" in line for line in f):
                return "virtual machine (its hypervisor's scheduling shows in every figure)"
    except OSError:
        pass
    return ""


def machine_line():
    model = procfs.cpu_model() or platform.processor() or "unknown CPU"
    line = (f"{model}, {os.cpu_count()} CPUs, Linux {platform.release()}, "
            f"preemption {preemption()}")
    guest = emulation()
    return f"{line}; {guest}" if guest else line


def section(tool, command, output, when=None, revision=None, machine=None):
    """The Markdown of `tool`'s section: heading, provenance, the command
    and its `output` as printed."""
    when = when or datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [_begin(tool), f"## {tool}", "",
             f"- date: {when}", f"- commit: {revision or commit()}",
             f"- machine: {machine or machine_line()}", f"- command: `{command}`", "",
             "```", output.rstrip("\n"), "```", _end(tool)]
    return "\n".join(lines) + "\n"


def replace_section(text, tool, new_section):
    """`text` with `tool`'s section replaced by `new_section`, or with it
    added at the end when there is none yet. An empty text gets HEADER."""
    if not text.strip():
        text = HEADER
    begin, end = _begin(tool), _end(tool)
    start = text.find(begin)
    stop = text.find(end, start) if start >= 0 else -1
    if start < 0 or stop < 0:
        return text.rstrip("\n") + "\n\n" + new_section
    return text[:start] + new_section.rstrip("\n") + text[stop + len(end):]


def write(path, tool, command, output):
    """Rewrites `tool`'s section of the results file at `path`."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    with open(path, "w") as f:
        f.write(replace_section(text, tool, section(tool, command, output,
                                                    revision=commit(path))))
