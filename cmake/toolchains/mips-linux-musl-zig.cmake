# SPDX-License-Identifier: ISC
# 32-bit big-endian MIPS against musl, the C library of OpenWrt and Buildroot
# routers: Zig's clang with the libc++ and musl it carries (scripts/install-zig
# puts Zig 0.11.0 in /opt/zig-0.11.0; PHYRELAY_ZIG names another zig). Binaries
# are linked statically, so the tests run under qemu-mips with no target root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(PHYRELAY_ZIG_TARGET mips-linux-musl)

if(NOT PHYRELAY_ZIG)
  set(PHYRELAY_ZIG /opt/zig-0.11.0/zig)
endif()
# Zig keeps the libc++, musl and compiler-rt it builds for the target in its
# cache: one inside the build directory, shared with CMake's compiler checks.
if(NOT PHYRELAY_ZIG_CACHE)
  set(PHYRELAY_ZIG_CACHE ${CMAKE_BINARY_DIR}/zig-cache)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PHYRELAY_ZIG PHYRELAY_ZIG_CACHE)

# CMake wants one executable per tool: small scripts that call zig with the
# target and the cache.
set(wrappers ${PHYRELAY_ZIG_CACHE}/bin)
foreach(tool cc c++ ar ranlib)
  set(script ${wrappers}/zig-${tool})
  if(tool MATCHES "^(cc|c\\+\\+)$")
    set(args "${tool} -target ${PHYRELAY_ZIG_TARGET}")
  else()
    set(args "${tool}")
  endif()
  file(CONFIGURE OUTPUT ${script}.tmp CONTENT [[#!/bin/sh
ZIG_GLOBAL_CACHE_DIR='@PHYRELAY_ZIG_CACHE@' ZIG_LOCAL_CACHE_DIR='@PHYRELAY_ZIG_CACHE@' exec '@PHYRELAY_ZIG@' @args@ "$@"
]] @ONLY)
  file(COPY_FILE ${script}.tmp ${script} ONLY_IF_DIFFERENT)
  file(REMOVE ${script}.tmp)
  file(CHMOD ${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                   WORLD_READ WORLD_EXECUTE)
endforeach()

set(CMAKE_C_COMPILER ${wrappers}/zig-cc)
set(CMAKE_CXX_COMPILER ${wrappers}/zig-c++)
set(CMAKE_AR ${wrappers}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${wrappers}/zig-ranlib CACHE FILEPATH "")
# Zig has no readelf or strip of its own; the binutils of Debian's MIPS cross
# compiler read and strip the static binary as well.
set(CMAKE_READELF mips-linux-gnu-readelf CACHE FILEPATH "")
set(CMAKE_STRIP mips-linux-gnu-strip CACHE FILEPATH "")
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips)
