# SPDX-License-Identifier: MIT
"""cyclictest as the latency tool's reference: its command line and its
per-sample output."""


def command(priority, interval_us, duration_s, cpu):
    """One cyclictest thread at `priority` and `interval_us`, on
    CLOCK_REALTIME with absolute sleeps and no mlockall, pinned to CPU
    `cpu` (cyclictest pins its thread, to CPU 0 unless told), printing every
    sample in ns, for `duration_s` whole seconds."""
    return ["cyclictest", "-t1", f"-p{priority}", "-c1", f"-i{interval_us}", "-d0", f"-a{cpu}",
            f"-D{duration_s}", "-v", "-N", "-q"]


def parse_cyclictest(text):
    """cyclictest -v output: per-sample lines "thread: count: latency" ->
    the latencies, in cyclictest's unit (ns with -N)."""
    samples = []
    for line in text.splitlines():
        parts = [p.strip() for p in line.split(":")]
        if len(parts) == 3 and all(p.isdigit() for p in parts):
            samples.append(int(parts[2]))
    return samples
