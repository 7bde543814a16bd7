# SPDX-License-Identifier: MIT
"""The guest runner's module list (rt_guest.resolve_modules) on a stand-in
module tree: each module after those its depends= names, the built-in ones
left out, .ko.xz read like .ko, '-' and '_' one name, and a name that is
neither a file nor built in reported."""

import importlib.machinery
import lzma
import os
import tempfile
import types
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rt_guest.py")


def load_runner():
    module = types.ModuleType("rt_guest")
    module.__file__ = RUNNER
    importlib.machinery.SourceFileLoader("rt_guest", RUNNER).exec_module(module)
    return module


rt_guest = load_runner()


def module_data(depends):
    """The bytes of a stand-in module whose .modinfo names `depends`."""
    return (b"\x7fELF junk\x00license=GPL\x00depends=" + ",".join(depends).encode()
            + b"\x00vermagic=6.1\x00")


class ModuleTree:
    """A lib/modules/VERSION folder of stand-in modules."""

    def __init__(self, modules, builtin=(), compressed=()):
        self.folder = tempfile.TemporaryDirectory()
        self.path = self.folder.name
        for name, depends in modules.items():
            data = module_data(depends)
            file_name = name + ".ko"
            if name in compressed:
                data, file_name = lzma.compress(data), file_name + ".xz"
            folder = os.path.join(self.path, "kernel", name[:2])
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.path, "modules.builtin"), "w") as f:
            f.writelines(f"kernel/drivers/{name}.ko\n" for name in builtin)

    def names(self, roots):
        order, missing = rt_guest.resolve_modules(self.path, roots)
        return [rt_guest.module_name(p) for p in order], missing


# The 9p stack of Debian's 6.1 kernel, virtio_pci a module.
DEBIAN_6_1 = {
    "9p": ["9pnet", "netfs", "fscache"],
    "9pnet_virtio": ["virtio_ring", "virtio", "9pnet"],
    "9pnet": [],
    "netfs": [],
    "fscache": ["netfs"],
    "virtio_pci": ["virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_ring", "virtio"],
    "virtio_pci_modern_dev": [],
    "virtio_pci_legacy_dev": [],
    "virtio_ring": [],
    "virtio": ["virtio_ring"],
    "unrelated": ["9p"],
}


class ResolveModules(unittest.TestCase):

    def assert_after_dependencies(self, order, modules):
        for index, name in enumerate(order):
            for dependency in modules.get(name, []):
                if dependency in order:
                    self.assertLess(order.index(dependency), index,
                                    f"{name} comes before its dependency {dependency}: {order}")

    def test_every_dependency_once_and_first(self):
        tree = ModuleTree(DEBIAN_6_1)
        order, missing = tree.names(rt_guest.ROOT_MODULES)
        self.assertEqual(missing, [])
        self.assertEqual(sorted(order), sorted(set(DEBIAN_6_1) - {"unrelated"}))
        self.assert_after_dependencies(order, DEBIAN_6_1)

    def test_built_in_modules_left_out_with_their_dependencies_met(self):
        # 6.12: virtio and virtio_pci built in, the modules shipped as .ko.xz.
        modules = dict(DEBIAN_6_1)
        for builtin in ("virtio_pci", "virtio_pci_modern_dev", "virtio_pci_legacy_dev",
                        "virtio_ring", "virtio", "fscache"):
            del modules[builtin]
        modules["9p"] = ["9pnet", "netfs"]
        tree = ModuleTree(modules, builtin=["virtio/virtio_pci", "virtio/virtio", "virtio/virtio_ring",
                                            "virtio/virtio_pci_modern_dev",
                                            "virtio/virtio_pci_legacy_dev"],
                          compressed=set(modules))
        order, missing = tree.names(rt_guest.ROOT_MODULES)
        self.assertEqual(missing, [])
        self.assertEqual(sorted(order), ["9p", "9pnet", "9pnet_virtio", "netfs"])
        self.assert_after_dependencies(order, modules)

    def test_dash_and_underscore_name_one_module(self):
        tree = ModuleTree({"a-b": ["c_d"], "c-d": []})
        self.assertEqual(tree.names(["a_b"]), (["c_d", "a_b"], []))

    def test_a_name_neither_found_nor_built_in_is_reported(self):
        tree = ModuleTree({"9p": ["netfs"]})
        self.assertEqual(tree.names(["9p"]), (["9p"], ["netfs"]))

    def test_a_module_without_dependencies(self):
        self.assertEqual(rt_guest.module_depends(module_data([])), [])
        self.assertEqual(rt_guest.module_depends(b"no modinfo here"), [])


class CpuCount(unittest.TestCase):

    def test_lists_and_ranges(self):
        for text, count in (("3", 1), ("9-14", 6), ("0,2-3,7", 4)):
            self.assertEqual(rt_guest.cpu_count(text), count, text)


if __name__ == "__main__":
    unittest.main()
