# SPDX-License-Identifier: ISC
# 32-bit big-endian MIPS with Debian's g++-mips-linux-gnu; tests run under qemu-mips.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(PHYRELAY_TRIPLE mips-linux-gnu)
set(PHYRELAY_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
