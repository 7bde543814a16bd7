# SPDX-License-Identifier: MIT
"""Statistics behind the figures: percentiles, summaries, and where a
value stands among references."""

import statistics


def percentile(values, fraction):
    """Nearest-rank percentile of a non-empty list: the smallest value with
    at least `fraction` (0 < fraction <= 1) of the values at or below it."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * fraction // 1))
    return ordered[int(rank) - 1]

def summary_us(samples_ns):
    """Latencies in ns -> {"n", "p50", "p99", "max"}, the three in µs (NaN
    when there are no samples)."""
    if not samples_ns:
        return {"n": 0, "p50": float("nan"), "p99": float("nan"), "max": float("nan")}
    return {"n": len(samples_ns), "p50": percentile(samples_ns, 0.50) / 1e3,
            "p99": percentile(samples_ns, 0.99) / 1e3, "max": max(samples_ns) / 1e3}

def standing(value, references):
    """Where `value` falls among the figures of several references (a
    non-empty list). Result: dict with low, high and median of the
    references, position ((value - low) / (high - low): 0 at the lowest, 1
    at the highest, below 0 or above 1 outside them; NaN when all are
    equal) and ratio (value / median; NaN when the median is not positive)."""
    low, high = min(references), max(references)
    middle = statistics.median(references)
    return {"low": low, "high": high, "median": middle,
            "position": (value - low) / (high - low) if high > low else float("nan"),
            "ratio": value / middle if middle > 0 else float("nan")}


def standing_by_cpu(samples_by_cpu, references_by_cpu, quantile="p50"):
    """Task 0 judged against the references on the CPU where each of its
    wake-ups happened. `samples_by_cpu`: {cpu: [lateness ns]} of task 0;
    `references_by_cpu`: {cpu: [summary_us of each reference there]}.
    Result: dict with rows [{cpu, n, value (task 0's `quantile` there, µs),
    standing (None on a CPU without references)}], covered (task 0's
    wake-ups on CPUs with references), total, and ratio: the ratio to the
    references' median on each covered CPU, weighted by task 0's wake-ups
    there (NaN when none is covered)."""
    rows, covered, weighted = [], 0, 0.0
    for cpu in sorted(samples_by_cpu):
        samples = samples_by_cpu[cpu]
        value = summary_us(samples)[quantile]
        refs = references_by_cpu.get(cpu)
        place = standing(value, [r[quantile] for r in refs]) if refs else None
        if place is not None and place["ratio"] == place["ratio"]:
            covered += len(samples)
            weighted += place["ratio"] * len(samples)
        rows.append({"cpu": cpu, "n": len(samples), "value": value, "standing": place})
    total = sum(len(v) for v in samples_by_cpu.values())
    return {"rows": rows, "covered": covered, "total": total,
            "ratio": weighted / covered if covered else float("nan")}
