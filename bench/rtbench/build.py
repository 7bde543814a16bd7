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

def probe_env(out_path, records, probe=PROBE, program=PROGRAM):
    """The environment that loads the probe library `probe` into `program`,
    with room for `records` records, written to `out_path`."""
    preload = " ".join(filter(None, [sanitizer_runtime(program), probe]))
    return dict(os.environ, LD_PRELOAD=preload, RTMODES_PROBE_OUT=out_path,
                RTMODES_PROBE_RECORDS=str(int(records)))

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
