#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the test suites of an already-built tree inside a PREEMPT_RT guest.

    tests/guest/rt_guest.py --build-dir BUILD [--arch amd64|arm64] [--cpus LIST]

It downloads Debian's -rt kernel package (apt-get download, unpacked with
dpkg-deb -x into BUILD/../guest-cache, never installed), builds an initramfs
of busybox and the kernel's 9p modules, and boots the kernel under
qemu-system on the host CPUs it is given (taskset), as many guest CPUs as
those. The guest mounts the host's / read-only over virtio-9p as its root
and BUILD, writable, over a second 9p share at the same path, since the
tests hold absolute paths of the build tree. Inside, each test binary runs
under a time limit from its own folder, as CTest runs it; the JUnit files
(gtest XML) and logs land in BUILD/guest-results, the guest powers off, and
the runner ends with the suites' status. KVM is used when a bounded boot
under it comes up, software emulation (TCG) otherwise, and the runner says
which. qemu is killed by its PID on every way out, and the whole run is
bounded (--timeout). Status 77 with "skipped: <reason>" when this machine
lacks what a guest needs.
"""

import argparse
import lzma
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77

# Debian 12's PREEMPT_RT kernel images, one per architecture.
KERNEL_PACKAGES = {
    "amd64": "linux-image-6.1.0-59-rt-amd64-unsigned",
    "arm64": "linux-image-6.1.0-59-rt-arm64-unsigned",
}
# The modules that carry 9p over virtio; their dependencies follow from
# each module's own depends=, and those built into the kernel are left out.
ROOT_MODULES = ["virtio_pci", "9pnet_virtio", "9p"]

# Per architecture: qemu's command, machine options, and the console.
QEMU = {
    "amd64": (["qemu-system-x86_64"], "ttyS0"),
    "arm64": (["qemu-system-aarch64", "-M", "virt,gic-version=3"], "ttyAMA0"),
}
HOST_ARCH = {"x86_64": "amd64", "aarch64": "arm64"}
# ELF e_machine -> Debian architecture, for the build tree's binaries.
ELF_ARCH = {62: "amd64", 183: "arm64"}

# The suites that run inside, as paths in the build tree.
SUITES = ["tests/unit/unit_tests", "tests/docs/docs_tests", "tests/e2e/e2e_tests"]

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))


def module_name(path):
    """The kernel's name of the module file at `path`: its file name without
    .ko or .ko.xz, with '-' read as '_'."""
    name = os.path.basename(path)
    name = re.sub(r"\.ko(\.xz|\.zst|\.gz)?$", "", name)
    return name.replace("-", "_")


def module_bytes(path):
    """The uncompressed contents of the module file at `path` (.ko or .ko.xz)."""
    with open(path, "rb") as f:
        data = f.read()
    return lzma.decompress(data) if path.endswith(".xz") else data


def module_depends(data):
    """The names that a module's .modinfo lists in its depends= ([] for none)."""
    found = re.search(rb"(?:^|\x00)depends=([^\x00]*)", data)
    if not found or not found.group(1):
        return []
    return [n.decode().replace("-", "_") for n in found.group(1).split(b",") if n]


def builtin_modules(modules_dir):
    """The names of the modules built into the kernel (modules.builtin)."""
    path = os.path.join(modules_dir, "modules.builtin")
    if not os.path.exists(path):
        return set()
    with open(path) as f:
        return {module_name(line.strip()) for line in f if line.strip()}


def resolve_modules(modules_dir, roots):
    """The module files to load, in an order where each comes after those it
    depends on: `roots` and their dependencies found under `modules_dir`
    (lib/modules/VERSION of an unpacked kernel), less the built-in ones.
    Result: (list of paths, list of names neither found nor built in)."""
    files = {}
    for folder, _, names in os.walk(modules_dir):
        for name in names:
            if re.search(r"\.ko(\.xz)?$", name):
                files[module_name(name)] = os.path.join(folder, name)
    builtin = builtin_modules(modules_dir)
    order, missing, seen = [], [], set()

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        if name in builtin:
            return
        if name not in files:
            missing.append(name)
            return
        for dependency in module_depends(module_bytes(files[name])):
            visit(dependency)
        order.append(files[name])

    for root in roots:
        visit(root.replace("-", "_"))
    return order, missing


def say(text):
    print(f"rt-guest: {text}", flush=True)


def skip(reason):
    print(f"skipped: {reason}", flush=True)
    sys.exit(SKIPPED)


def unpacked(cache, package, arch):
    """The folder where the Debian package `package` (of architecture
    `arch`) is unpacked, downloading and unpacking it into `cache` first
    when it is not there yet."""
    target = os.path.join(cache, f"{package}_{arch}")
    if os.path.isdir(target):
        return target
    downloads = os.path.join(cache, "debs")
    os.makedirs(downloads, exist_ok=True)
    qualified = package if arch == host_debian_arch() else f"{package}:{arch}"
    say(f"downloading {qualified}")
    subprocess.run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", qualified], cwd=downloads, check=True,
                   stdout=subprocess.DEVNULL)
    name = package.split(":")[0]
    debs = [d for d in os.listdir(downloads) if d.startswith(name + "_") and d.endswith(f"_{arch}.deb")]
    if len(debs) != 1:
        raise RuntimeError(f"expected one .deb of {package} in {downloads}, found {debs}")
    partial = target + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", os.path.join(downloads, debs[0]), partial], check=True)
    os.rename(partial, target)
    return target


def host_debian_arch():
    """The Debian architecture of this machine."""
    return HOST_ARCH.get(os.uname().machine, os.uname().machine)


def elf_arch(path):
    """The Debian architecture of the ELF executable at `path` (its e_machine,
    little-endian), or "" when it is none that a guest here runs."""
    with open(path, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        return ""
    return ELF_ARCH.get(int.from_bytes(header[18:20], "little"), "")


def kernel_files(tree):
    """(kernel image, lib/modules/VERSION) of an unpacked kernel package."""
    boot = os.path.join(tree, "boot")
    images = sorted(f for f in os.listdir(boot) if f.startswith("vmlinuz-"))
    if len(images) != 1:
        raise RuntimeError(f"expected one vmlinuz in {boot}, found {images}")
    version = images[0][len("vmlinuz-"):]
    return os.path.join(boot, images[0]), os.path.join(tree, "lib", "modules", version)


def build_initramfs(path, busybox, modules, settings):
    """Writes the initramfs (newc cpio) at `path`: busybox, the modules
    uncompressed in load order, tests/guest/init.sh as /init, and
    `settings` (NAME -> value) as /guest.conf for it."""
    with tempfile.TemporaryDirectory() as root:
        for folder in ("bin", "modules", "dev", "proc", "sys", "newroot"):
            os.makedirs(os.path.join(root, folder))
        shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
        with open(os.path.join(root, "modules", "order"), "w") as order:
            for index, module in enumerate(modules):
                name = f"{index:02d}-{module_name(module)}.ko"
                with open(os.path.join(root, "modules", name), "wb") as f:
                    f.write(module_bytes(module))
                order.write(name + "\n")
        shutil.copy(os.path.join(HERE, "init.sh"), os.path.join(root, "init"))
        shutil.copy(os.path.join(HERE, "suite.sh"), os.path.join(root, "suite.sh"))
        os.chmod(os.path.join(root, "init"), 0o755)
        with open(os.path.join(root, "guest.conf"), "w") as conf:
            for name, value in settings.items():
                conf.write(f"{name}='{value}'\n")
        files = subprocess.run(["find", "."], cwd=root, check=True, capture_output=True).stdout
        with open(path, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=root, input=files,
                           stdout=out, check=True)


def qemu_command(arch, accel, image, initramfs, shared_dir, cpus, memory, console_file):
    """The qemu-system command of one boot."""
    command, console = QEMU[arch]
    accel_options = ["-accel", "kvm", "-cpu", "host"] if accel == "kvm" else \
        ["-accel", "tcg,thread=multi", "-cpu", "max"]
    share = "security_model=none,multidevs=remap"
    return command + accel_options + [
        "-smp", str(cpus), "-m", str(memory), "-no-reboot",
        "-kernel", image, "-initrd", initramfs,
        "-append", f"console={console} panic=-1 loglevel=4 rtmodes.guest={accel}",
        "-virtfs", f"local,path=/,mount_tag=hostroot,{share},readonly=on",
        "-virtfs", f"local,path={shared_dir},mount_tag=buildtree,{share}",
        "-serial", f"file:{console_file}", "-monitor", "none", "-display", "none",
    ]


def boot(command, host_cpus, limit, console_file, marker=None, echo=True):
    """Runs qemu pinned to `host_cpus` until it exits, `limit` seconds pass,
    or `marker` appears on the console. qemu is killed by its PID on every
    way out of here. Result: (status or None when killed, whether the
    marker was seen)."""
    process = subprocess.Popen(["taskset", "-c", host_cpus] + command,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               start_new_session=True)
    shown, seen = 0, False
    deadline = time.monotonic() + limit
    try:
        while process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.5)
            text = read_text(console_file)
            if echo and len(text) > shown:
                sys.stdout.write(text[shown:])
                sys.stdout.flush()
                shown = len(text)
            if marker and marker in text:
                seen = True
                break
        if echo:
            sys.stdout.write(read_text(console_file)[shown:])
        return process.poll(), seen
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def cpu_count(cpu_list):
    """How many CPUs a taskset-style list ("9-14", "0,2-3") names."""
    count = 0
    for part in cpu_list.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def default_cpus():
    """This process's CPUs as a list for taskset."""
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))


def accel_to_use(arch, image, initramfs_for_probe, cpus, probe_limit, work):
    """"kvm" when a boot under KVM reaches the guest's init within
    `probe_limit` seconds, else "tcg"; with the reason, said."""
    if host_debian_arch() != arch:
        say(f"software emulation (TCG): the host is {host_debian_arch()}, the guest {arch}")
        return "tcg"
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        say("software emulation (TCG): /dev/kvm is not usable")
        return "tcg"
    console = os.path.join(work, "kvm-probe.log")
    if os.path.exists(console):
        os.remove(console)
    command = qemu_command(arch, "kvm", image, initramfs_for_probe, "/tmp", 1, 512, console)
    _, seen = boot(command, cpus, probe_limit, console, marker="rt-guest: init", echo=False)
    if seen:
        say("KVM: a probe boot reached init")
        return "kvm"
    say(f"software emulation (TCG): a probe boot under KVM did not reach init in {probe_limit} s"
        f" (its console: {console})")
    return "tcg"


def guest_extras(arch, cache):
    """(busybox for the guest, folder of the guest's own stdbuf or "").
    On a foreign architecture the host's coreutils cannot run, so stdbuf
    and its library come from coreutils:ARCH, in one folder as stdbuf
    looks for its library beside itself first."""
    if arch == host_debian_arch():
        busybox = shutil.which("busybox") or "/bin/busybox"
        return busybox, ""
    tree = unpacked(cache, "busybox-static", arch)
    coreutils = unpacked(cache, "coreutils", arch)
    tools = os.path.join(cache, f"tools_{arch}")
    os.makedirs(tools, exist_ok=True)
    shutil.copy(os.path.join(coreutils, "usr/bin/stdbuf"), tools)
    shutil.copy(os.path.join(coreutils, "usr/libexec/coreutils/libstdbuf.so"), tools)
    return os.path.join(tree, "bin", "busybox"), tools


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="the built tree whose suites run")
    parser.add_argument("--arch", choices=sorted(KERNEL_PACKAGES),
                        help="the guest's architecture (default: the build's)")
    parser.add_argument("--kernel-package", help="Debian kernel image package (default: %s)"
                        % ", ".join(f"{a}: {p}" for a, p in KERNEL_PACKAGES.items()))
    parser.add_argument("--cpus", default=os.environ.get("RTMODES_GUEST_CPUS") or default_cpus(),
                        help="host CPUs for qemu, a taskset list (default: RTMODES_GUEST_CPUS, "
                        "else this process's)")
    parser.add_argument("--memory", type=int, default=3072, help="guest memory, MiB")
    parser.add_argument("--timeout", type=int, default=2400, help="bound of the whole run, s")
    parser.add_argument("--suite-timeout", type=int, default=900,
                        help="bound of each test binary inside, s")
    parser.add_argument("--gtest-filter", default="", help="passed to every test binary")
    parser.add_argument("--repeat", type=int, default=1, help="--gtest_repeat of every binary")
    parser.add_argument("--bench", action="store_true",
                        help="also run bench/latency inside (x86-64 only: it needs the host's "
                        "Python); the release tree is built here first, and the source's build/ "
                        "is shared writable")
    parser.add_argument("--ctest", action="store_true", help="run by CTest: boot only when "
                        "RTMODES_GUEST=1")
    parser.add_argument("--probe-timeout", type=int, default=25, help="bound of the KVM probe, s")
    return parser.parse_args()


def check_machine(arch, build_dir, from_ctest):
    """The guest's architecture (`arch`, else the build's), once this
    machine has what a guest needs and the tree its suites; else a skip.
    Under CTest (`from_ctest`) the guest boots only for the rt-guest test
    presets, which set RTMODES_GUEST=1, not for a plain ctest of the tree."""
    if from_ctest and os.environ.get("RTMODES_GUEST") != "1":
        skip("the guest boots for the rt-guest test presets only (they set RTMODES_GUEST=1)")
    for suite in SUITES:
        if not os.access(os.path.join(build_dir, suite), os.X_OK):
            skip(f"{build_dir} has no built {suite}: build the tree first")
    arch = arch or elf_arch(os.path.join(build_dir, SUITES[0]))
    if arch not in KERNEL_PACKAGES:
        skip(f"no guest kernel for the build's architecture ({arch or 'unknown'})")
    for tool in (QEMU[arch][0][0], "cpio", "apt-get", "dpkg-deb", "taskset"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (see .ci/packages)")
    return arch


def main():
    args = parse_arguments()
    build_dir = os.path.realpath(args.build_dir)
    args.arch = check_machine(args.arch, build_dir, args.ctest)
    cache = os.path.join(os.path.dirname(build_dir), "guest-cache")
    work = os.path.join(build_dir, "guest")
    results = os.path.join(build_dir, "guest-results")
    shutil.rmtree(results, ignore_errors=True)
    os.makedirs(results)
    os.makedirs(work, exist_ok=True)

    package = args.kernel_package or KERNEL_PACKAGES[args.arch]
    image, modules_dir = kernel_files(unpacked(cache, package, args.arch))
    modules, missing = resolve_modules(modules_dir, ROOT_MODULES)
    if missing:
        raise RuntimeError(f"{package} has neither a module nor a built-in of: {missing}")
    busybox, tools = guest_extras(args.arch, cache)
    shared_dir = build_dir
    if args.bench and args.arch != host_debian_arch():
        say(f"skipped: bench/latency: it runs on the host's Python, which an {args.arch} guest "
            "cannot run")
        args.bench = False
    if args.bench:
        shared_dir = os.path.join(SOURCE_DIR, "build")
        if not build_dir.startswith(shared_dir + os.sep):
            raise RuntimeError(f"--bench needs the build tree inside {shared_dir}")
        say("building the release tree for bench/latency (cmake --workflow --preset build)")
        subprocess.run(["cmake", "--workflow", "--preset", "build"], cwd=SOURCE_DIR, check=True,
                       stdout=subprocess.DEVNULL)
    say(f"kernel {package}; modules: {' '.join(module_name(m) for m in modules)}")

    settings = {
        "BUILD_DIR": build_dir, "SHARED_DIR": shared_dir, "RESULTS": results,
        "SUITES": " ".join(SUITES),
        "SUITE_TIMEOUT": args.suite_timeout, "GTEST_FILTER": args.gtest_filter,
        "REPEAT": args.repeat, "TOOLS": tools, "SOURCE_DIR": SOURCE_DIR,
        "BENCH": "1" if args.bench else "", "SLACK": os.environ.get("RTMODES_TEST_SLACK", ""),
        "PROBE": "",
    }
    initramfs = os.path.join(work, "initramfs.cpio")
    build_initramfs(initramfs, busybox, modules, settings)
    probe_initramfs = os.path.join(work, "probe.cpio")
    build_initramfs(probe_initramfs, busybox, modules, dict(settings, PROBE="1"))

    started = time.monotonic()
    accel = accel_to_use(args.arch, image, probe_initramfs, args.cpus,
                         args.probe_timeout, work)
    console = os.path.join(results, "console.log")
    command = qemu_command(args.arch, accel, image, initramfs, shared_dir,
                           cpu_count(args.cpus), args.memory, console)
    say(f"booting on host CPUs {args.cpus} ({cpu_count(args.cpus)} guest CPUs), "
        f"{'KVM' if accel == 'kvm' else 'emulated (TCG)'}")
    with open(os.path.join(results, "guest.txt"), "w") as f:
        f.write(f"kernel_package={package}\naccel={accel}\nhost_cpus={args.cpus}\n")
    limit = args.timeout - (time.monotonic() - started)
    exit_status, _ = boot(command, args.cpus, limit, console)
    took = time.monotonic() - started
    if exit_status is None:
        say(f"the guest did not power off within {args.timeout} s: killed")
        return 1
    status_file = os.path.join(results, "status")
    if not os.path.exists(status_file):
        say(f"the guest ended (qemu status {exit_status}) without the suites' status; "
            f"console: {console}")
        return 1
    with open(status_file) as f:
        status = int(f.read().strip() or 1)
    say(f"suites' status {status} after {took:.0f} s; results in {results}")
    return status


def on_signal(number, _frame):
    # Unwinds through boot()'s finally, which kills qemu.
    raise SystemExit(128 + number)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    sys.exit(main())
