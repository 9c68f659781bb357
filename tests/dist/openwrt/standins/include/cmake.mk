# SPDX-License-Identifier: ISC
# Stand-in for OpenWrt's cmake.mk: the package adds to CMAKE_OPTIONS, which
# the test hands to cmake itself.
CMAKE_OPTIONS:=
