# SPDX-License-Identifier: MIT
"""The tools' command lines: a parser that refuses bad input in one line,
`<tool>: <why>`, with status 1, and the value types that check each option
before a run starts. A path to write is checked where it will be written;
outside the project's build folder nothing is made but what the user
named."""

import argparse
import math
import os
import sys

from . import key_scripts
from .errors import BenchError, tool_name
from .facts import REPO

BAD_INPUT = 1
# The project's build folder: the tools make folders there as they need.
BUILD_TREE = os.path.join(REPO, "build")


class Parser(argparse.ArgumentParser):
    """argparse, with each refusal one line on stderr and status BAD_INPUT."""

    def error(self, message):
        print(f"{tool_name()}: {message}", file=sys.stderr)
        sys.exit(BAD_INPUT)


def summary(doc):
    """The first paragraph of a tool's docstring `doc`, its lines joined:
    what its --help says the tool does, in whole sentences."""
    return " ".join(doc.split("\n\n")[0].split())


def _refuse(text):
    raise argparse.ArgumentTypeError(text)


def integer(low, high=None):
    """A type for an integer from `low` up to `high` (None: no limit)."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < low or (high is not None and value > high):
            _refuse(f"{text!r} is not an integer "
                    + (f"from {low} to {high}" if high is not None else f"of at least {low}"))
        return value
    return parse


def number(low):
    """A type for a finite number of at least `low`."""
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not math.isfinite(value) or value < low:
            _refuse(f"{text!r} is not a number of at least {low:g}")
        return value
    return parse


def usable_cpus():
    """The CPUs this process may run on, in order."""
    return sorted(os.sched_getaffinity(0))


def cpu_ranges(cpus):
    """[0, 1, 2, 5] -> "0-2,5"."""
    ranges, start = [], None
    for index, cpu in enumerate(cpus):
        if start is None:
            start = cpu
        if index + 1 == len(cpus) or cpus[index + 1] != cpu + 1:
            ranges.append(str(start) if start == cpu else f"{start}-{cpu}")
            start = None
    return ",".join(ranges)


def _usable(cpu):
    if cpu not in os.sched_getaffinity(0):
        _refuse(f"CPU {cpu} is not one this tool may use ({cpu_ranges(usable_cpus())})")
    return cpu


def cpu(text):
    """A type for one CPU this process may use."""
    try:
        value = int(text)
    except ValueError:
        _refuse(f"{text!r} is not a CPU number")
    return _usable(value)


def cpu_list(text):
    """A type for a list of CPUs this process may use, "0,3-5" -> [0, 3, 4,
    5]: numbers and ascending ranges, separated by commas."""
    cpus = set()
    for item in text.split(","):
        low, dash, high = item.strip().partition("-")
        try:
            first, last = int(low), int(high if dash else low)
        except ValueError:
            _refuse(f"{text!r} is not a list of CPUs such as 0,3-5")
        if first > last or first < 0:
            _refuse(f"{item.strip()!r} in {text!r} is not a range of CPUs such as 3-5")
        cpus.update(range(first, last + 1))
    return [_usable(one) for one in sorted(cpus)]


def key_script(text):
    """A type for a key script, as key_scripts.parse_key_script reads it."""
    try:
        return key_scripts.parse_key_script(text)
    except BenchError as error:
        _refuse(str(error))


# What `hold` gives for "none".
NO_HOLD = "none"


def hold(text):
    """A type for a hold, "AT:SECONDS" (a stop at AT s from the start for
    SECONDS s) or "none" -> (AT, SECONDS) or NO_HOLD."""
    if text == NO_HOLD:
        return NO_HOLD
    at, colon, length = text.partition(":")
    try:
        at_s, hold_s = float(at), float(length)
    except ValueError:
        at_s = hold_s = math.nan
    if not colon or not (math.isfinite(at_s) and math.isfinite(hold_s)) or at_s < 0 or \
            hold_s <= 0:
        _refuse(f"{text!r} is not AT:SECONDS (AT at least 0, SECONDS more than 0) or none")
    return at_s, hold_s


def _own(path):
    """Whether the absolute `path` lies in the project's build folder, the
    tools' own tree, where they make the folders they need."""
    return os.path.commonpath([path, BUILD_TREE]) == BUILD_TREE


def _writable_folder(path, what):
    """Refuses unless `path` is a folder this process may write into, or
    one it may make in its own tree."""
    if _own(path) and not os.path.exists(path):
        return
    if os.path.exists(path) and not os.path.isdir(path):
        _refuse(f"{what}: {path} is not a folder")
    if not os.path.isdir(path):
        _refuse(f"{what}: no folder {path}")
    if not os.access(path, os.W_OK | os.X_OK):
        _refuse(f"{what}: cannot write into {path}")


def folder(text):
    """A type for a folder to write into: one that exists, or one whose
    parent does (made by make_folder, alone). Result: its absolute path."""
    path = os.path.abspath(text)
    if os.path.exists(path):
        _writable_folder(path, text)
    else:
        _writable_folder(os.path.dirname(path), text)
    return path


def make_folder(path):
    """Makes the folder `path` that `folder` accepted, if it is not there:
    alone, or with the folders above it in the tools' own tree."""
    if not os.path.isdir(path):
        (os.makedirs if _own(path) else os.mkdir)(path)


def make_parent(path):
    """Makes the folder of the file `path` that output_file accepted."""
    make_folder(os.path.dirname(os.path.abspath(path)))


def output_file(text):
    """A type for a file to write (or rewrite): one that is a regular file
    this process may write, or none yet in a folder it may write into.
    Result: the path as given."""
    path = os.path.abspath(text)
    if os.path.isdir(path) or text.endswith(os.sep):
        _refuse(f"{text}: a folder, not a file")
    if os.path.exists(path):
        if not os.path.isfile(path) or not os.access(path, os.W_OK):
            _refuse(f"{text}: not a file this tool may write")
    else:
        _writable_folder(os.path.dirname(path), text)
    return text


def output_stem(*extensions):
    """A type for a path without extension, to which each of `extensions`
    (".png", ...) is added, each as output_file checks it."""
    def parse(text):
        if not os.path.basename(text):
            _refuse(f"{text}: names no file (the files are {text}NAME{extensions[0]}, ...)")
        for extension in extensions:
            output_file(text + extension)
        return text
    return parse
