# SPDX-License-Identifier: MIT
"""The bench tools on bad input: each refusal is one line, `<tool>: <why>`,
on stderr, with status 1, before anything runs or is built, and nothing
is created. Needs no right: the options are checked first. A run that
cannot go on ends the same way. Run by CTest."""

import argparse
import contextlib
import io
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
sys.path.insert(0, BENCH)
sys.path.insert(0, HERE)
from rtbench import cli, errors  # noqa: E402
import tools  # noqa: E402

# A CPU that no process here may use, and the highest one it may.
CPUS = cli.usable_cpus()
NO_CPU = str(max(os.cpu_count() or 1, max(CPUS)) + 1)
LAST_CPU = str(CPUS[-1])
# Seconds from the start of a run: a short script and a hold that fits it.
KEYS = ["--keys", "0.4:b,1:a,2:q"]


def tree(root):
    """Every path under `root`, to see that nothing was added."""
    found = set()
    for folder, folders, files in os.walk(root):
        found.update(os.path.join(folder, name) for name in folders + files)
    return found


def run_tool(argv, timeout_s=30):
    """Runs a tool in a process group of its own, which is killed whole if
    it does not end in time. Result: CompletedProcess, stdout and stderr as
    text."""
    tool = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = tool.communicate(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        os.killpg(tool.pid, signal.SIGKILL)
        out, err = tool.communicate()
        err += f"\n(killed after {timeout_s} s: the options got through)"
    return subprocess.CompletedProcess(argv, tool.returncode, out, err)


class BadInput(unittest.TestCase):
    def setUp(self):
        # A folder with a blank in its name, as a user's may have.
        self.scratch = tempfile.mkdtemp(prefix="bench options test ")
        self.file = os.path.join(self.scratch, "a file")
        with open(self.file, "w") as f:
            f.write("kept\n")
        self.addCleanup(self.remove_scratch)

    def remove_scratch(self):
        for path in sorted(tree(self.scratch), reverse=True):
            (os.rmdir if os.path.isdir(path) else os.remove)(path)
        os.rmdir(self.scratch)

    def refuse(self, tool, cases, first=()):
        """Runs `tool` with `first` and each (words, text its line must hold)
        of `cases`. `first` keeps a run short should an option get through."""
        for words, said in cases:
            words = [w.replace("SCRATCH", self.scratch).replace("FILE", self.file)
                     for w in words]
            with self.subTest(tool=tool, words=words):
                before = tree(self.scratch)
                done = run_tool([os.path.join(BENCH, tool), *first, *words])
                lines = done.stderr.splitlines()
                self.assertEqual(done.returncode, cli.BAD_INPUT, done.stderr)
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith(f"{tool}: "), lines[0])
                self.assertIn(said, lines[0])
                self.assertEqual(done.stdout, "")
                self.assertEqual(tree(self.scratch), before, "the tool created something")
                self.assertFalse(os.path.exists("/nonexistent"))

    def test_latency(self):
        self.refuse("latency", [
            (["--duration", "2"], "at least 3"),
            (["--duration", "nan"], "'nan'"),
            (["--duration", "inf"], "'inf'"),
            (["--duration", "x"], "'x'"),
            (["--runs", "0"], "--runs"),
            (["--runs", "1.5"], "--runs"),
            (["--references", "0"], "--references"),
            (["--reference-cpus", NO_CPU], f"CPU {NO_CPU} is not one"),
            (["--reference-cpus", "-1"], "'-1'"),
            (["--reference-cpus", f"0-{NO_CPU}"], "is not one this tool may use"),
            (["--reference-cpus", "3-1"], "'3-1'"),
            (["--reference-cpus", "0,,1"], "not a list of CPUs"),
            (["--reference-cpus", ""], "not a list of CPUs"),
            (["--keep", "/nonexistent/dir/x"], "no folder /nonexistent/dir"),
            (["--keep", "SCRATCH/no/x"], "no folder"),
            (["--keep", "FILE"], "is not a folder"),
            (["--results", "/nonexistent/dir/r.md"], "no folder /nonexistent/dir"),
            (["--results", "SCRATCH"], "a folder, not a file"),
            (["--bogus"], "unrecognized arguments: --bogus"),
        ], first=["--duration", "3"])

    def test_timeline(self):
        self.refuse("timeline", [
            (["--keys", "2:bb,3:q"], "bad key item"),
            (["--keys", ""], "bad key item"),
            (["--keys", "1:b"], "must end with q"),
            (["--keys", "1:q,2:b"], "must end with q"),
            (["--keys", "1:q,2:q"], "only there"),
            (["--keys=-1:b,2:q"], "bad key item"),
            (["--keys", "-1:b,2:q"], "--keys"),
            (["--keys", "nan:b,2:q"], "bad key item"),
            (["--out", "/nonexistent/dir/x"], "no folder /nonexistent/dir"),
            (["--out", "SCRATCH/no/x"], "no folder"),
            (["--out", "FILE/x"], "is not a folder"),
            (["--out", "SCRATCH/"], "names no file"),
            (["--no-probe", "--bogus"], "unrecognized arguments: --bogus"),
        ], first=["--no-build"])

    def test_sched_trace(self):
        self.refuse("sched-trace", [
            (["--cpu", NO_CPU], f"CPU {NO_CPU} is not one"),
            (["--cpu", "-1"], "CPU -1 is not one"),
            (["--cpu", "x"], "'x' is not a CPU"),
            (["--cpu", LAST_CPU, "--free"], "not allowed with"),
            (["--buffer-kb", "-5"], "--buffer-kb"),
            (["--buffer-kb", "0"], "--buffer-kb"),
            (["--buffer-kb", "1e3"], "--buffer-kb"),
            (["--buffer-kb", str(2 ** 50)], "memory available"),
            (["--keys", "1:b,2:a"], "must end with q"),
            (["--hold", "x"], "AT:SECONDS"),
            (["--hold", "1"], "AT:SECONDS"),
            (["--hold", "1:0"], "AT:SECONDS"),
            (["--hold=-1:0.3"], "AT:SECONDS"),
            (["--hold", "-1:0.3"], "--hold"),
            (["--hold", "nan:0.3"], "AT:SECONDS"),
            (KEYS + ["--hold", "1.8:0.3"], "not before the q key at 2 s"),
            (KEYS, "the default hold"),
            (["--load", "bogus"], "--load"),
            (["--load-priority", "0"], "from 1 to 99"),
            (["--load-priority", "100"], "from 1 to 99"),
            (["--load-spin-us", "0"], "--load-spin-us"),
            (["--load-rest-us", "-1"], "--load-rest-us"),
            (["--out", "/nonexistent/dir/x"], "no folder /nonexistent/dir"),
            (["--out", "FILE"], "is not a folder"),
            (["--results", "/nonexistent/dir/r.md"], "no folder /nonexistent/dir"),
            (["--results", "SCRATCH/no/r.md"], "no folder"),
        ], first=["--no-build"])


class RunThatCannotGoOn(unittest.TestCase):
    def test_one_line_and_status_1(self):
        # (tool, the part of it that ends its run with a BenchError, as a
        #  build or a measurement that fails does)
        cases = [("latency", "measure"), ("timeline", "plot"), ("sched-trace", "trace")]
        for name, part in cases:
            with self.subTest(tool=name):
                tool = tools.load(name)

                def cannot_go_on(*_):
                    errors.fail("the run cannot go on")
                err = io.StringIO()
                with mock.patch.object(sys, "argv", [os.path.join(BENCH, name)]), \
                        mock.patch.object(errors, "require"), \
                        mock.patch.object(tool, part, cannot_go_on), \
                        contextlib.redirect_stderr(err):
                    status = tool.main()
                self.assertEqual(status, 1)
                self.assertEqual(err.getvalue(), f"{name}: the run cannot go on\n")

class Help(unittest.TestCase):
    def test_each_tool_says_what_it_does_in_whole_sentences(self):
        for name in ("latency", "timeline", "sched-trace"):
            with self.subTest(tool=name):
                done = run_tool([os.path.join(BENCH, name), "--help"])
                self.assertEqual(done.returncode, 0, done.stderr)
                said = " ".join(done.stdout.split("options:")[0].split("\n\n", 1)[1].split())
                self.assertEqual(said, cli.summary(tools.load(name).__doc__))
                self.assertTrue(said.endswith("."), said)


class GoodInput(unittest.TestCase):
    def test_values_each_type_takes(self):
        # (type, text, value)
        first = CPUS[0]
        cases = [
            (cli.cpu, str(first), first),
            (cli.cpu_list, str(first), [first]),
            (cli.cpu_list, f"{first},{first}-{first}", [first]),
            (cli.cpu_list, ",".join(map(str, reversed(CPUS))), CPUS),
            (cli.integer(1), "7", 7),
            (cli.integer(0, 99), "0", 0),
            (cli.number(3), "3", 3.0),
            (cli.number(3), "1e2", 100.0),
            (cli.hold, "none", cli.NO_HOLD),
            (cli.hold, "0:0.5", (0.0, 0.5)),
            (cli.key_script, " 2:a , 1:b,3:q", [(1.0, "b"), (2.0, "a"), (3.0, "q")]),
        ]
        for parse, text, value in cases:
            with self.subTest(text=text):
                self.assertEqual(parse(text), value)

    def test_paths_to_write(self):
        with tempfile.TemporaryDirectory(prefix="bench options test ") as scratch:
            new = os.path.join(scratch, "new")
            self.assertEqual(cli.folder(new), new)
            self.assertFalse(os.path.exists(new), "checked, not made")
            cli.make_folder(new)
            self.assertTrue(os.path.isdir(new))
            self.assertEqual(cli.folder(new), new)
            self.assertEqual(cli.output_file(os.path.join(new, "r.md")),
                             os.path.join(new, "r.md"))
            self.assertEqual(cli.output_stem(".png", ".svg")(os.path.join(new, "t")),
                             os.path.join(new, "t"))
            self.assertEqual(os.listdir(new), [])
            # In the tools' own tree, the folders above are made too.
            with mock.patch.object(cli, "BUILD_TREE", scratch):
                deep = os.path.join(scratch, "bench", "deep")
                self.assertEqual(cli.output_file(os.path.join(deep, "r.md")),
                                 os.path.join(deep, "r.md"))
                self.assertEqual(cli.folder(os.path.join(deep, "x")), os.path.join(deep, "x"))
                self.assertFalse(os.path.exists(deep), "checked, not made")
                cli.make_parent(os.path.join(deep, "r.md"))
                self.assertTrue(os.path.isdir(deep))
            with self.assertRaises(argparse.ArgumentTypeError):
                cli.folder(os.path.join(scratch, "bench", "not", "own"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
