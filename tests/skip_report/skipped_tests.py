#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Lists every test of the last CTest run that was skipped, with its reason.

    skipped_tests.py --begin MARK     before the tests: notes that a run began
    skipped_tests.py RESULTS MARK     after them: lists the run's skips

RESULTS is the JUnit file that the run writes (ctest --output-junit, as the
test preset asks). CTest's own summary shows a skip only as "Skipped", and
counts it among the passed tests in its percentage; its text log is not yet
written when the post-test command runs; the JUnit file is. The reason is in
the test's output, in one of two forms:

- GoogleTest: the GTEST_SKIP message, between the line
  "<file>:<line>: Skipped" and "[  SKIPPED ] <test>";
- any other test: one line "skipped: <reason>" before it exits with 77.

MARK, a file that --begin creates and the listing removes, tells a run that
wrote RESULTS from an old RESULTS: CTest runs the post-test command even when
it only lists the tests (ctest -N), without the pre-test one.

Prints nothing when no test was skipped. Exit status 0 once the results have
been read; 1, with the reason on stderr, when they cannot be read or have a
form this script does not know, so that results it misread never pass for a
clean run.
"""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# The <skipped> messages of CTest's two kinds of skip; other tests that did
# not run (an executable not found, say) are failures in CTest's summary.
SKIP_KINDS = re.compile(r"^(SKIP_RETURN_CODE=\d+|SKIP_REGULAR_EXPRESSION_MATCHED)$")
GTEST_SKIPPED_AT = re.compile(r"^.*:\d+: Skipped$")
GTEST_SKIPPED_END = re.compile(r"^\[  SKIPPED \] ")
OWN_SKIP_LINE = re.compile(r"^skipped: (.*\S)\s*$")
NO_REASON = "(the test gave no reason)"


class ResultsError(Exception):
    """The results do not have the form that CTest writes."""


def gtest_reasons(output):
    """The messages of every GTEST_SKIP in `output` (a list of lines)."""
    reasons = []
    message = None
    for line in output:
        if message is None:
            if GTEST_SKIPPED_AT.match(line):
                message = []
        elif GTEST_SKIPPED_END.match(line):
            text = " ".join(part.strip() for part in message if part.strip())
            reasons.append(text or NO_REASON)
            message = None
        else:
            message.append(line)
    return reasons


def own_reasons(output):
    """The reasons of the "skipped: <reason>" lines in `output`."""
    return [m.group(1) for m in map(OWN_SKIP_LINE.match, output) if m]


def results_suite(text):
    """The <testsuite> element of the JUnit `text`."""
    try:
        suite = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        raise ResultsError(f"not XML: {error}") from None
    if suite.tag != "testsuite":
        raise ResultsError(f"its root is <{suite.tag}>, not <testsuite>")
    return suite


def skips_of(suite):
    """Every skipped test of the JUnit `suite` element, in its order, as
    (name, [reasons])."""
    skipped = []
    for case in suite.iter("testcase"):
        name = case.get("name")
        if name is None:
            raise ResultsError("a <testcase> has no name")
        skip = case.find("skipped")
        if skip is None or not SKIP_KINDS.match(skip.get("message", "")):
            continue
        output = (case.findtext("system-out") or "").splitlines()
        reasons = gtest_reasons(output) + own_reasons(output)
        skipped.append((name, reasons or [NO_REASON]))
    declared = suite.get("skipped")
    if declared is None or not declared.isdigit() or int(declared) < len(skipped):
        raise ResultsError(f"its count of skipped tests ({declared}) does not hold its skips")
    return skipped


def skipped_tests(text):
    """Every skipped test in the JUnit `text`, in its order, as
    (name, [reasons])."""
    return skips_of(results_suite(text))


def tests_in(suite):
    """The number of tests that the JUnit `suite` element holds, skips
    included."""
    declared = suite.get("tests")
    if declared is None or not declared.isdigit():
        raise ResultsError(f"its count of tests ({declared}) is not a number")
    return int(declared)


def report(skipped, tests):
    """The text printed for `skipped`, of `tests` in all; empty when it is
    empty. CTest's own "% tests passed" counts a skipped test among the
    passed ones, so the header says how many of them were skips."""
    if not skipped:
        return ""
    rows = [f"  {name}: {'; '.join(reasons)}" for name, reasons in skipped]
    header = (f"Skipped tests ({len(skipped)} of {tests}, which CTest's "
              f"\"% tests passed\" above counts as passed) and why:")
    return header + "\n" + "\n".join(rows) + "\n"


def begin(mark):
    os.makedirs(os.path.dirname(os.path.abspath(mark)), exist_ok=True)
    with open(mark, "w", encoding="utf-8"):
        pass
    return 0


def list_skips(results, mark):
    try:
        began = os.stat(mark).st_mtime_ns
        os.remove(mark)
    except FileNotFoundError:
        return 0  # no run began: nothing new to list
    try:
        if not os.path.exists(results) or os.stat(results).st_mtime_ns < began:
            print(f"Skip reasons not listed: this run did not write {results} "
                  "(ctest --output-junit; the test preset does)")
            return 0
        with open(results, encoding="utf-8", errors="replace") as file:
            text = file.read()
        suite = results_suite(text)
        skipped, tests = skips_of(suite), tests_in(suite)
    except (OSError, ResultsError) as error:
        print(f"skipped_tests.py: cannot list the skipped tests from {results}: {error}",
              file=sys.stderr)
        return 1
    sys.stdout.write(report(skipped, tests))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--begin":
        return begin(argv[2])
    if len(argv) == 3:
        return list_skips(argv[1], argv[2])
    print("usage: skipped_tests.py --begin MARK | skipped_tests.py RESULTS MARK",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
