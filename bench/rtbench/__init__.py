# SPDX-License-Identifier: MIT
"""The bench's library, one module per layer. The pure layers (facts,
stats, probe_records, cyclictest, trace_report, run_model, checks,
response) read records and return records; the others touch the machine
(build, procfs, pty_run, loads, tracefs, results)."""
