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
    return Row(check, True, figures, "info")


def us(ns):
    return ns / 1000.0
