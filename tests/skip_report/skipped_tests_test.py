# SPDX-License-Identifier: MIT
"""The skip list's reading of CTest's JUnit results, on results that CTest
3.25 wrote for a run of made-up tests (data/results.xml): two GoogleTest
skips, one skip by exit status 77, a pass, a failure, a timeout and a
program not found; the failure and the timeout print a "skipped:" line that
must not make them skips. Run by CTest."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import skipped_tests  # noqa: E402

FIXTURE = os.path.join(HERE, "data", "results.xml")


def fixture_text():
    with open(FIXTURE, encoding="utf-8") as results:
        return results.read()


def call_main(*args):
    """main() with `args`: (status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = skipped_tests.main(["skipped_tests.py", *args])
    return status, out.getvalue(), err.getvalue()


def after_run(text):
    """A run that began and then wrote results holding `text`: what main()
    gives after it, as (status, stdout, stderr)."""
    with tempfile.TemporaryDirectory() as folder:
        results = os.path.join(folder, "results.xml")
        mark = os.path.join(folder, "Temporary", "run-began")
        assert call_main("--begin", mark)[0] == 0
        with open(results, "w", encoding="utf-8") as file:
            file.write(text)
        result = call_main(results, mark)
        assert not os.path.exists(mark)
        return result


class SkippedTests(unittest.TestCase):
    def test_lists_each_skip_with_its_reason_and_nothing_else(self):
        self.assertEqual(
            skipped_tests.skipped_tests(fixture_text()),
            [
                ("own_skip", ["SCHED_FIFO is not permitted here"]),
                ("e2e.Suite/Case.Name/Row", ["SCHED_FIFO is not permitted here (needs root)"]),
                ("Bare.Skip", [skipped_tests.NO_REASON]),
            ],
        )

    def test_prints_one_row_per_skip(self):
        status, out, err = after_run(fixture_text())
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(
            out.splitlines(),
            [
                "Skipped tests (3 of 7, which CTest's \"% tests passed\" above counts as "
                "passed) and why:",
                "  own_skip: SCHED_FIFO is not permitted here",
                "  e2e.Suite/Case.Name/Row: SCHED_FIFO is not permitted here (needs root)",
                f"  Bare.Skip: {skipped_tests.NO_REASON}",
            ],
        )

    def test_a_run_without_skips_prints_nothing(self):
        text = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite tests="1" skipped="0">\n'
            '<testcase name="passes" status="run"><system-out>skipped: no</system-out>'
            "</testcase>\n</testsuite>\n"
        )
        self.assertEqual(after_run(text), (0, "", ""))

    def test_results_it_cannot_read_fail_loudly_instead_of_listing_nothing(self):
        text = fixture_text()
        # (name, results text) of results that a run cut short or a
        # changed format leaves.
        cases = [
            ("empty", ""),
            ("cut inside a test", text[: text.index("Bare.Skip")]),
            ("not JUnit", "<testsuites><testsuite/></testsuites>"),
            ("a skip count short of its skips", text.replace('skipped="4"', 'skipped="2"')),
            ("a test without a name", text.replace('name="passes"', "")),
            ("no count of tests", text.replace('tests="7"', "")),
        ]
        for name, broken in cases:
            with self.subTest(name):
                status, out, err = after_run(broken)
                self.assertEqual((status, out), (1, ""))
                self.assertIn("cannot list the skipped tests", err)

    def test_results_that_this_run_did_not_write_are_not_listed(self):
        # A plain ctest without --output-junit leaves an old file, or none.
        for name, old in [("old file", True), ("no file", False)]:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as folder:
                    results = os.path.join(folder, "results.xml")
                    mark = os.path.join(folder, "run-began")
                    if old:
                        with open(results, "w", encoding="utf-8") as file:
                            file.write(fixture_text())
                        os.utime(results, ns=(0, 0))
                    call_main("--begin", mark)
                    status, out, err = call_main(results, mark)
                self.assertEqual((status, err), (0, ""))
                self.assertIn("Skip reasons not listed", out)
                self.assertNotIn("own_skip", out)

    def test_nothing_is_listed_when_no_run_began(self):
        # As after ctest -N, which runs the post-test command but no test.
        with tempfile.TemporaryDirectory() as folder:
            mark = os.path.join(folder, "run-began")
            self.assertEqual(call_main(FIXTURE, mark), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
