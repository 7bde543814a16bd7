#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the unittest cases of one Python test file for CTest, which reads the
verdict from the exit status alone:

    unittest_status.py FILE [ARGUMENT...]

FILE is imported as a module, with sys.argv set to FILE and the arguments,
and every case it holds is run. Exit status 0 when every case passed; 77
(the tests' SKIP_RETURN_CODE) when one or more was skipped and none failed,
with one line "skipped: <case>: <reason>" for each, as the skip list reads
them; 1 when a case failed or raised, or when the file holds no case.
unittest's own main exits 0 for a skip, which CTest would count as a pass.
"""

import importlib.machinery
import os
import sys
import types
import unittest

SKIPPED = 77


def load(path, arguments):
    """The module of the test file at `path`, run with `arguments`."""
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.argv = [path, *arguments]
    name = os.path.splitext(os.path.basename(path))[0]
    module = types.ModuleType(name)
    module.__file__ = path
    sys.modules[name] = module  # dataclasses and pickle look a module up there
    importlib.machinery.SourceFileLoader(name, path).exec_module(module)
    return module


def status(result):
    """The exit status for the unittest `result`, and the lines to print."""
    if not result.wasSuccessful():
        return 1, []
    if result.testsRun == 0:
        return 1, ["unittest_status.py: the file holds no test case"]
    if result.skipped:
        return SKIPPED, [f"skipped: {case.id()}: {reason}" for case, reason in result.skipped]
    return 0, []


def main(argv):
    if len(argv) < 2:
        print("usage: unittest_status.py FILE [ARGUMENT...]", file=sys.stderr)
        return 2
    module = load(argv[1], argv[2:])
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    code, lines = status(unittest.TextTestRunner(stream=sys.stderr).run(suite))
    for line in lines:
        print(line)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
