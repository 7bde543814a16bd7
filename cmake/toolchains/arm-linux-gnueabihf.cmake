# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM with hardware floating point (Debian's armhf)
# with Debian's cross compilers (packages g++-arm-linux-gnueabihf and
# qemu-user). The test suite runs under qemu-user, which finds the target's
# libraries under /usr/arm-linux-gnueabihf.
set(RTMODES_TARGET_TRIPLET arm-linux-gnueabihf)
set(RTMODES_QEMU qemu-arm)
set(RTMODES_DEBIAN_ARCH armhf)
set(RTMODES_TARGET_LOADER ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
