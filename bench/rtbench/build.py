# SPDX-License-Identifier: MIT
"""The build that the tools measure, and the environment that loads the
lateness probe into it."""

import os
import shutil
import subprocess

from .errors import fail
from .facts import REPO

BUILD_DIR = os.path.join(REPO, "build", "release")
PROGRAM = os.path.join(BUILD_DIR, "rtmodes")
PROBE = os.path.join(BUILD_DIR, "librtmodes_probe.so")
BUSY_LOAD = os.path.join(BUILD_DIR, "busy_load")
FACTS = os.path.join(BUILD_DIR, "program_facts.json")


def facts_path():
    """The program's facts that the tools read: the file RTMODES_FACTS_JSON
    names, else the one the build writes beside the program."""
    return os.environ.get("RTMODES_FACTS_JSON") or FACTS


def build_release(with_probe):
    """Builds the program (and the probe) with the README's build command."""
    log = os.path.join(REPO, "build", "bench-build.log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    with open(log, "w") as out:
        done = subprocess.run(["cmake", "--workflow", "--preset", "build"], cwd=REPO,
                              stdout=out, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        fail(f"the build failed; see {log}")
    for path in [PROGRAM, BUSY_LOAD, FACTS] + ([PROBE] if with_probe else []):
        if not os.path.exists(path):
            fail(f"the build made no {path}")


# The loader splits LD_PRELOAD at these characters, and no quoting helps.
PRELOAD_SEPARATORS = " :"


def preload_list(libraries, cwd):
    """The LD_PRELOAD value that loads `libraries` (absolute paths, in
    order) into a program started in the folder `cwd`. A path that holds a
    separator is named relative to `cwd` instead, which drops what the two
    share, such as a clone's folder with a blank in its name. Raises
    BenchError if a separator is left even so."""
    names = []
    for path in libraries:
        if any(c in path for c in PRELOAD_SEPARATORS):
            path = os.path.join(".", os.path.relpath(path, cwd))
        if any(c in path for c in PRELOAD_SEPARATORS):
            fail(f"cannot preload {path}: the loader splits LD_PRELOAD at blanks and colons")
        names.append(path)
    return " ".join(names)


def probe_env(out_path, records=None, probe=PROBE, program=PROGRAM):
    """(environment, folder) to start `program` in so that it loads the
    probe library `probe`, with room for `records` records (None: the
    probe's default), written to `out_path`. The folder is the probe's, so
    that the probe can be named from it whatever the path above holds."""
    cwd = os.path.dirname(os.path.abspath(probe))
    preload = preload_list([p for p in (sanitizer_runtime(program), os.path.abspath(probe)) if p],
                           cwd)
    env = dict(os.environ, LD_PRELOAD=preload, RTMODES_PROBE_OUT=os.path.abspath(out_path))
    if records is not None:
        env["RTMODES_PROBE_RECORDS"] = str(int(records))
    return env, cwd


def sanitizer_runtime(program):
    """The AddressSanitizer runtime that `program` links, or None. That
    runtime insists on coming first among the libraries, preloaded ones too."""
    if shutil.which("ldd") is None:
        return None
    listing = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        if "libasan" in line and "=>" in line:
            return line.split("=>")[1].split()[0]
    return None
