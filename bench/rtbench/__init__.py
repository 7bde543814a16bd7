# SPDX-License-Identifier: MIT
"""The bench's library, one module per layer. The pure layers (facts,
key_scripts, stats, probe_records, cyclictest, trace_report, run_model, rows,
checks, response) read records and return records; cli reads the command
line; the others touch the machine (build, procfs, pty_run, loads, tracefs,
results, plotting)."""
