# SPDX-License-Identifier: MIT
# What the Debian cross toolchain files share. The including file sets:
#   RTMODES_TARGET_TRIPLET  GNU triplet, also the Debian multiarch directory
#   RTMODES_QEMU            the qemu-user emulator for the target
#   RTMODES_DEBIAN_ARCH     the Debian architecture the package is built for
#   RTMODES_TARGET_LOADER   the file name of the target's dynamic loader
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${RTMODES_TARGET_TRIPLET})
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set(CMAKE_SYSTEM_PROCESSOR armv7l)
endif()

# GoogleTest's project() enables C as well, so both compilers are named.
set(CMAKE_C_COMPILER ${RTMODES_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RTMODES_TARGET_TRIPLET}-g++)

# The target's libraries that Debian installs with multiarch (libgtest-dev:ARCH
# and the like) live in /usr/lib/TRIPLET and are found through the library
# architecture; the cross compilers' own libc and libstdc++ live in
# /usr/TRIPLET, which they search themselves. Programs (Python, gzip, the
# packaging tools) are the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${RTMODES_TARGET_TRIPLET})

# ctest runs each test executable under qemu-user. Its -L is the root under
# which the emulator looks first for the target's dynamic loader and
# libraries. With the target's own libc installed by multiarch (libc6:ARCH,
# which the package's dependencies are read from), that root is / and the
# loader and libraries all come from there: the loader of the cross
# compilers' copy under /usr/TRIPLET would find, through the host's
# /etc/ld.so.cache, the multiarch libc instead of its own, and the pair of a
# loader and a libc of different builds crashes at the first thread. Without
# it the cross compilers' copy serves alone.
if(EXISTS /lib/${RTMODES_TARGET_LOADER})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${RTMODES_QEMU} -L /)
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${RTMODES_QEMU} -L /usr/${RTMODES_TARGET_TRIPLET})
endif()

# The package's Architecture field and the library search of dpkg-shlibdeps
# follow the target, not the machine that builds it.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RTMODES_DEBIAN_ARCH})
