# SPDX-License-Identifier: MIT
"""The lateness probe, loaded into a small target program: what it records,
and that the way the process ends is kept. Run by CTest with the paths of the
target and of the probe library."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rtbench import build, emulator, probe_records  # noqa: E402

TARGET, PROBE = sys.argv[1], sys.argv[2]
ABSOLUTE_SLEEPS_PER_CLOCK = 5  # as in probe_target.cpp
STEP_NS = 10_000_000
CLOCK_REALTIME, CLOCK_MONOTONIC = 0, 1


def run_target(how, ignore_sigterm=False, probe=PROBE):
    """Runs the target under the probe library `probe`, as the tools load
    it. Result: (status, parsed file or None)."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "probe.txt")
        env, cwd = build.probe_env(out, probe=probe, program=TARGET)

        def before_exec():
            if ignore_sigterm:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)

        argv, env = emulator.emulated([TARGET, how], env)
        status = subprocess.run(argv, env=env, cwd=cwd, preexec_fn=before_exec,
                                timeout=30).returncode
        return status, probe_records.parse_probe(out) if os.path.exists(out) else None


class ProbeRecords(unittest.TestCase):
    def setUp(self):
        status, self.probe = run_target("exit")
        self.assertEqual(status, 0)
        self.assertIsNotNone(self.probe, "no file written at exit")
        _, self.names, self.records = self.probe

    def sleeps(self, clock):
        return [r for r in self.records if r["kind"] == "sleep" and r["clock"] == clock]

    def test_each_absolute_sleep_is_recorded_and_relative_ones_are_not(self):
        for clock in (CLOCK_REALTIME, CLOCK_MONOTONIC):
            with self.subTest(clock=clock):
                sleeps = self.sleeps(clock)
                self.assertEqual(len(sleeps), ABSOLUTE_SLEEPS_PER_CLOCK)
                steps = {b["wanted"] - a["wanted"] for a, b in zip(sleeps, sleeps[1:])}
                self.assertEqual(steps, {STEP_NS}, "requested times are not the ones asked")
                for s in sleeps:
                    self.assertGreaterEqual(s["woke"], s["wanted"], "woke before its time")
                    self.assertEqual(s["result"], 0)
        self.assertEqual(len([r for r in self.records if r["kind"] == "sleep"]),
                         2 * ABSOLUTE_SLEEPS_PER_CLOCK)

    def test_records_name_the_thread_and_show_the_semaphore_wait(self):
        kinds = [r["kind"] for r in self.records]
        self.assertEqual(kinds.count("suspend"), 1)
        self.assertEqual(kinds.count("resume"), 1)
        self.assertLess(kinds.index("suspend"), kinds.index("resume"))
        self.assertEqual({self.names[r["tid"]] for r in self.records}, {"sleeper"})
        header = self.probe[0]
        self.assertEqual(header["total"], len(self.records))
        self.assertGreater(header["cpu_ns"], 0)
        self.assertGreater(header["hwm_kb"], 0)


class ProbeKeepsTheWayTheProcessEnds(unittest.TestCase):
    def test_endings(self):
        # (how the target ends, SIGTERM ignored by the parent, expected
        #  status, whether the probe writes its file)
        cases = [
            ("exit", False, 0, True),
            ("signal", False, -signal.SIGTERM, True),
            ("own-handler", False, 7, False),
            ("ignored", True, 3, True),
        ]
        for how, ignored, expected_status, writes in cases:
            with self.subTest(how=how):
                status, probe = run_target(how, ignore_sigterm=ignored)
                self.assertEqual(status, expected_status)
                self.assertEqual(probe is not None, writes)
                if probe is not None:
                    sleeps = [r for r in probe[2] if r["kind"] == "sleep"]
                    self.assertEqual(len(sleeps), 2 * ABSOLUTE_SLEEPS_PER_CLOCK)


class ProbeFromAnyFolder(unittest.TestCase):
    def test_a_folder_with_a_blank_and_a_colon(self):
        # The loader splits LD_PRELOAD at blanks and colons, which a clone's
        # path may hold.
        with tempfile.TemporaryDirectory(prefix="probe test ") as scratch:
            folder = os.path.join(scratch, "with space:and colon")
            os.mkdir(folder)
            probe = shutil.copy(PROBE, folder)
            status, found = run_target("exit", probe=probe)
        self.assertEqual(status, 0)
        self.assertIsNotNone(found, "no file: the probe was not loaded")
        sleeps = [r for r in found[2] if r["kind"] == "sleep"]
        self.assertEqual(len(sleeps), 2 * ABSOLUTE_SLEEPS_PER_CLOCK)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
