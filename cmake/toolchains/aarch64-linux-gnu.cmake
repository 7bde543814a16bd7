# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM (Debian's arm64) with Debian's cross compilers
# (packages g++-aarch64-linux-gnu and qemu-user). The test suite runs under
# qemu-user.
set(RTMODES_TARGET_TRIPLET aarch64-linux-gnu)
set(RTMODES_QEMU qemu-aarch64)
set(RTMODES_DEBIAN_ARCH arm64)
set(RTMODES_TARGET_LOADER ld-linux-aarch64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
