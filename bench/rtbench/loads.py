# SPDX-License-Identifier: MIT
"""The bench's load: build/release/busy_load (bench/busy_load.cpp), one
bounded busy loop per instance, several instances for an all-core load.
Each ends by itself after its span, and with this process; stop() ends an
instance sooner, by its PID."""

import os
import subprocess

from . import emulator
from .build import BUSY_LOAD
from .errors import fail

NAME = "busy_load"


def command(seconds, cpu=None, fifo=None, spin_ms=None, rest_ms=None, name=NAME,
            program=BUSY_LOAD):
    """busy_load's command line: for `seconds`, on CPU `cpu` (None: any), at
    SCHED_FIFO `fifo` (None: the default policy), spinning `spin_ms` and
    resting `rest_ms` in turn (None: spinning all the time)."""
    words = [program, "--seconds", f"{seconds:g}"]
    if cpu is not None:
        words += ["--cpu", str(cpu)]
    if fifo is not None:
        words += ["--fifo", str(fifo)]
    if spin_ms is not None and rest_ms:
        words += ["--spin-ms", f"{spin_ms:g}", "--rest-ms", f"{rest_ms:g}"]
    return words + ["--name", name]


def start(words):
    """Starts one instance of `command`'s `words` and waits for its "ready"
    line, which says it holds its CPU and policy. Raises BenchError if it
    refuses them."""
    words, env = emulator.emulated(words, None)
    load = subprocess.Popen(words, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    if load.stdout.readline().strip() != "ready":
        load.wait()
        fail(f"the load would not start: {load.stderr.read().strip() or load.returncode}")
    load.stdout.close()
    return load


def start_all_cores(seconds):
    """One spinning instance per CPU that this process may use."""
    loads = []
    try:
        for cpu in sorted(os.sched_getaffinity(0)):
            loads.append(start(command(seconds, cpu=cpu)))
    except BaseException:
        stop(loads)
        raise
    return loads


def stop(loads):
    """Ends the instances of `loads` still running, each by its PID."""
    for load in loads:
        if load.poll() is None:
            load.kill()
        load.wait()
        if load.stderr is not None:
            load.stderr.close()
