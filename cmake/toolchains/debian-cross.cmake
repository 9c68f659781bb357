# SPDX-License-Identifier: ISC
# What the target toolchain files share: Debian's cross compiler for
# PHYRELAY_TRIPLE, the target's libraries and headers under /usr/TRIPLE, and
# qemu-user (QEMU_NAME) to run the target's tests on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PHYRELAY_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PHYRELAY_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${PHYRELAY_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# -L: where the emulator finds the target's dynamic loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PHYRELAY_QEMU};-L;/usr/${PHYRELAY_TRIPLE})
