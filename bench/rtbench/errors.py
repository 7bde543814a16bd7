# SPDX-License-Identifier: MIT
"""How a bench tool stops: BenchError for a run that cannot go on (status
1), a missing package named with the command that installs it (status 2),
and Ctrl-C (status 130), each with one line on stderr. Tools never install
anything themselves."""

import functools
import os
import shutil
import sys

MISSING_PACKAGE = 2
# The status a shell gives a command that SIGINT ended: 128 + 2.
INTERRUPTED = 130


class BenchError(Exception):
    """A run or a measurement that cannot go on; its text says why."""


def fail(message):
    raise BenchError(message)


def tool_name():
    return os.path.basename(sys.argv[0])


def report(error):
    """Prints `error` as "<tool>: <message>" on stderr. Result: the exit
    status for main() to return (1)."""
    print(f"{tool_name()}: {error}", file=sys.stderr)
    return 1


def interruptible(main):
    """A tool's `main` that Ctrl-C (SIGINT, which raises KeyboardInterrupt)
    ends with one line on stderr, "<tool>: interrupted", and the result
    INTERRUPTED, in place of a traceback. The exception has passed through
    the tool's finally clauses first, which stop the programs it started."""
    @functools.wraps(main)
    def run():
        try:
            return main()
        except KeyboardInterrupt:
            print(f"{tool_name()}: interrupted", file=sys.stderr)
            return INTERRUPTED
    return run


def install_command(packages):
    """The one command that installs the Debian `packages` (a list)."""
    return "apt-get install --no-install-recommends " + " ".join(packages)


def missing_packages(package_of_command, modules=None):
    """The Debian packages, in order and once each, of the commands of
    {command: package} that are not on the PATH and of the Python modules of
    {module: package} that this interpreter cannot import."""
    import importlib.util
    missing = [p for c, p in package_of_command.items() if shutil.which(c) is None]
    missing += [p for m, p in (modules or {}).items() if importlib.util.find_spec(m) is None]
    return list(dict.fromkeys(missing))


def require(package_of_command, modules=None, status=MISSING_PACKAGE):
    """Stops the tool with `status` after one line on stderr naming the
    command that installs what is missing; returns when nothing is."""
    missing = missing_packages(package_of_command, modules)
    if missing:
        # Debian's Python modules serve Debian's interpreter, the one the
        # tools' first line names.
        where = "" if sys.executable == "/usr/bin/python3" else \
            f" (Debian's packages serve /usr/bin/python3; this is {sys.executable})"
        print(f"{tool_name()}: missing {', '.join(missing)}; install with: "
              f"{install_command(missing)}{where}", file=sys.stderr)
        sys.exit(status)
