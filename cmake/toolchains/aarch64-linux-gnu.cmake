# SPDX-License-Identifier: ISC
# 64-bit ARM with Debian's g++-aarch64-linux-gnu; tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PHYRELAY_TRIPLE aarch64-linux-gnu)
set(PHYRELAY_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
