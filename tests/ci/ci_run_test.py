# SPDX-License-Identifier: MIT
"""CI's entry point, .ci/run, run on a stand-in tree: every command that it
starts (apt-get and dpkg, the README's test command, .ci/checks, .ci/matrix
and the bench tools) is a stub whose exit status the case chooses, and what
each stub was asked is logged. A step that fails must fail the run; the one
failure taken for a skip is bench/sched-trace's status 77 (this machine
cannot trace), and its status 1 (a failed check) must fail the run as 1.
Run by CTest with the path of .ci/run."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

RUN = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", ".ci", "run")
PACKAGES = os.path.join(os.path.dirname(RUN), "packages")

# The stubs of the commands that .ci/run starts, by name: (where in the
# stand-in tree, the variable that holds its exit status, 0 when unset).
STUBS = {
    "cmake": ("bin/cmake", "STATUS_cmake"),
    "checks": (".ci/checks", "STATUS_checks"),
    "matrix": (".ci/matrix", "STATUS_matrix"),
    "latency": ("bench/latency", "STATUS_latency"),
    "timeline": ("bench/timeline", "STATUS_timeline"),
    "sched-trace": ("bench/sched-trace", "STATUS_sched_trace"),
}
# Each logs its name and arguments, then exits with that status.
STUB = """#!/bin/sh
echo "NAME $*" >>"$CI_RUN_LOG"
exit "${STATUS_VAR:-0}"
"""
# apt-get: logged; its install exits with STATUS_apt_get, its update with 0.
APT_GET = """#!/bin/sh
echo "apt-get $*" >>"$CI_RUN_LOG"
[ "$1" != install ] || exit "${STATUS_apt_get:-0}"
"""
# dpkg: prints the foreign architectures of FOREIGN in one write, as dpkg
# does; an architecture added is logged.
DPKG = """#!/bin/sh
case $1 in
--print-foreign-architectures) [ -z "$FOREIGN" ] || printf '%s\\n' $FOREIGN ;;
*) echo "dpkg $*" >>"$CI_RUN_LOG" ;;
esac
"""
# dpkg-query: every package installed but those of MISSING.
DPKG_QUERY = """#!/bin/sh
for package; do :; done
case " $MISSING " in
*" $package "*) exit 1 ;;
esac
printf 'install ok installed'
"""
# What a run that passes starts, in its order (apt-get only when a package
# is missing).
# The cmake calls last: the suites inside the x86-64 guest, then the arm64 one.
EVERY_STEP = ["cmake", "checks", "matrix", "latency", "timeline", "sched-trace", "cmake", "cmake"]
ARCHITECTURES = ["arm64", "armhf", "i386"]


def packages():
    """The packages of .ci/packages, in order, as .ci/run reads them."""
    with open(PACKAGES, encoding="utf-8") as listing:
        names = [line.split("#", 1)[0].strip() for line in listing]
    return [name for name in names if name]


class StandIn:
    """A tree with a copy of .ci/run and .ci/packages, and the stubs."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="ci run test ")
        test.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, ".ci"))
        shutil.copy(RUN, os.path.join(self.root, ".ci", "run"))
        shutil.copy(PACKAGES, os.path.join(self.root, ".ci", "packages"))
        for name, (path, variable) in STUBS.items():
            self.write(path, STUB.replace("NAME", name).replace("STATUS_VAR", variable))
        self.write("bin/dpkg", DPKG)
        self.write("bin/apt-get", APT_GET)
        self.write("bin/dpkg-query", DPKG_QUERY)
        self.log = os.path.join(self.root, "log")

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as script:
            script.write(text)
        os.chmod(full, 0o755)

    def run(self, statuses, missing=(), foreign=ARCHITECTURES):
        """.ci/run with the stubs' `statuses` ({name: status}), the packages
        `missing` and the foreign architectures `foreign`. Result: (exit
        status, output, [(stub, its arguments)] in the order they ran)."""
        env = dict(os.environ, CI_RUN_LOG=self.log, MISSING=" ".join(missing),
                   FOREIGN=" ".join(foreign),
                   PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"])
        for name, status in statuses.items():
            env[STUBS[name][1] if name in STUBS else "STATUS_apt_get"] = str(status)
        done = subprocess.run(["bash", os.path.join(self.root, ".ci", "run")], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        calls = []
        if os.path.exists(self.log):
            with open(self.log, encoding="utf-8") as log:
                calls = [tuple(line.rstrip("\n").split(" ", 1) + [""])[:2] for line in log]
        return done.returncode, done.stdout + done.stderr, calls


class CiRun(unittest.TestCase):
    def test_each_failure_fails_the_run(self):
        # (case, stubs' statuses, the run's status: an exact one, or
        #  "failed" for any but 0; the steps that must have run)
        cases = [
            ("every step passes", {}, 0, EVERY_STEP),
            ("the test command fails", {"cmake": 8}, "failed", ["cmake"]),
            ("a check fails", {"checks": 1}, "failed", EVERY_STEP[:2]),
            ("a target of the matrix fails", {"matrix": 2}, "failed", EVERY_STEP[:3]),
            ("bench/latency cannot measure", {"latency": 1}, "failed", EVERY_STEP[:4]),
            ("bench/latency lacks a package", {"latency": 2}, "failed", EVERY_STEP[:4]),
            ("bench/timeline cannot draw", {"timeline": 1}, "failed", EVERY_STEP[:5]),
            ("a check of bench/sched-trace fails", {"sched-trace": 1}, 1, EVERY_STEP[:6]),
            ("bench/sched-trace lacks a package", {"sched-trace": 2}, 2, EVERY_STEP[:6]),
            ("bench/sched-trace cannot trace here", {"sched-trace": 77}, 0, EVERY_STEP),
        ]
        for name, statuses, status, steps in cases:
            with self.subTest(name):
                got, output, calls = StandIn(self).run(statuses)
                if status == "failed":
                    self.assertNotEqual(got, 0, output)
                else:
                    self.assertEqual(got, status, output)
                self.assertEqual([stub for stub, _ in calls][:len(steps)], steps, output)
                skipped = "bench/sched-trace skipped" in output
                self.assertEqual(skipped, statuses.get("sched-trace") == 77, output)

    def test_the_readme_command_and_every_check_run_as_written(self):
        _, output, calls = StandIn(self).run({})
        self.assertIn(("cmake", "--workflow --preset test"), calls, output)
        self.assertIn(("checks", ""), calls, output)

    def test_missing_packages_and_architectures_are_installed_first(self):
        listed = packages()
        missing = [listed[0], listed[-1]]
        # (case, apt-get install's status, the run's status: exact, or
        #  "failed"; whether the test command ran after it)
        cases = [("installed", 0, 0, True), ("apt-get fails", 100, "failed", False)]
        for name, apt_status, status, went_on in cases:
            with self.subTest(name):
                got, output, calls = StandIn(self).run({"apt-get": apt_status},
                                                        missing=missing, foreign=["arm64"])
                if status == "failed":
                    self.assertNotEqual(got, 0, output)
                else:
                    self.assertEqual(got, status, output)
                added = [args for stub, args in calls if stub == "dpkg"]
                self.assertEqual(added, ["--add-architecture armhf", "--add-architecture i386"])
                installs = [args for stub, args in calls
                            if stub == "apt-get" and args.split()[:1] == ["install"]]
                self.assertEqual(len(installs), 1, output)
                self.assertEqual([w for w in installs[0].split() if not w.startswith("-")],
                                 ["install", *missing])
                self.assertEqual("cmake" in [stub for stub, _ in calls], went_on, output)

    def test_nothing_is_installed_when_nothing_is_missing(self):
        _, output, calls = StandIn(self).run({})
        self.assertEqual([c for c in calls if c[0] in ("apt-get", "dpkg")], [], output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
