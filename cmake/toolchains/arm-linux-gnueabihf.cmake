# SPDX-License-Identifier: ISC
# 32-bit ARM, hard float with Debian's g++-arm-linux-gnueabihf; tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PHYRELAY_TRIPLE arm-linux-gnueabihf)
set(PHYRELAY_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
