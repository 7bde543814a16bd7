# SPDX-License-Identifier: MIT
"""Starting the target's programs where a cross build's tests run them under
an emulator."""

import os


def emulated(argv, env):
    """The command and environment that start the program `argv[0]`: `argv`
    and `env` (a dict, or None for this process's own) as they are, unless
    RTMODES_TEST_EMULATOR names an emulator (qemu-user's command, words
    separated by blanks), which a cross build's tests run under, and the
    program is an executable of the build (an ELF file), not a script of the
    host's. The emulator then goes first, and LD_PRELOAD reaches the target
    alone (qemu-user's -E): the host's loader would try to load the
    target's library into the emulator. Result: (argv, env)."""
    emulator = os.environ.get("RTMODES_TEST_EMULATOR", "").split()
    if not emulator or not _is_elf(argv[0]):
        return argv, env
    env = dict(os.environ if env is None else env)
    preload = env.pop("LD_PRELOAD", None)
    if preload:
        emulator += ["-E", f"LD_PRELOAD={preload}"]
    return emulator + list(argv), env


def _is_elf(path):
    """Whether the file at `path` is an ELF executable (False if unreadable)."""
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False
