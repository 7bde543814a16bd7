# SPDX-License-Identifier: MIT
"""The rows of the checks' table, which checks.py and response.py both
make. A row of kind "check" can fail and fails the tool's run; a row of
kind "info" only informs and is never counted as a pass."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Row:
    check: str
    holds: bool
    figures: str
    kind: str = "check"  # or "info"


def info(check, figures):
    """A row that only informs: it holds, and counts as no pass."""
    return Row(check, True, figures, "info")


def us(ns):
    """Nanoseconds `ns` in µs, for the figures."""
    return ns / 1000.0
