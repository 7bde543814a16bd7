# SPDX-License-Identifier: MIT
"""The bench's tools loaded as modules, for the tests that call a tool's
main() in their own process with a part of it replaced."""

import importlib.machinery
import os
import types

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load(name):
    """bench/<name>, loaded as a module; its main() is not run."""
    path = os.path.join(BENCH, name)
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_") + "_tool", path)
    tool = types.ModuleType(loader.name)
    tool.__file__ = path
    loader.exec_module(tool)
    return tool
