# SPDX-License-Identifier: MIT
"""The bench's tools loaded as modules, for the tests that call a tool's
main() in their own process with a part of it replaced."""

import importlib.machinery
import importlib.util
import os

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load(name):
    """bench/<name>, loaded as a module; its main() is not run."""
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_") + "_tool",
                                                  os.path.join(BENCH, name))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    tool = importlib.util.module_from_spec(spec)
    loader.exec_module(tool)
    return tool
