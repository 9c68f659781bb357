# SPDX-License-Identifier: ISC
# The usual hardening for a daemon that runs as root on a router: stack
# protector, fortified C library calls, stack clash protection, a position
# independent executable, and full RELRO with immediate binding. A
# distribution that adds its own flags (Debian's hardening=+all) turns this
# off with -DPHYRELAY_HARDENING=OFF; left on, it never redefines a
# _FORTIFY_SOURCE that the flags or the compiler already set.
option(PHYRELAY_HARDENING "Build with stack protector, _FORTIFY_SOURCE, stack clash protection, PIE and full RELRO"
       ON)
if(NOT PHYRELAY_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

add_compile_options(-fstack-protector-strong)

# Not every compiler has it for every target: clang for MIPS takes it, and
# only says at compile time (not when linking) that it did nothing.
set(hardening_saved_type ${CMAKE_TRY_COMPILE_TARGET_TYPE})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_REQUIRED_FLAGS -Werror)
check_cxx_compiler_flag(-fstack-clash-protection PHYRELAY_STACK_CLASH_PROTECTION_WORKS)
unset(CMAKE_REQUIRED_FLAGS)
set(CMAKE_TRY_COMPILE_TARGET_TYPE ${hardening_saved_type})
if(PHYRELAY_STACK_CLASH_PROTECTION_WORKS)
  add_compile_options(-fstack-clash-protection)
endif()

# Fortified calls need optimisation, and the sanitizers check the same
# accesses their own way. Some compilers define it already when optimising.
string(TOUPPER "${CMAKE_BUILD_TYPE}" hardening_config)
set(hardening_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${hardening_config}} $ENV{CPPFLAGS}")
set(CMAKE_REQUIRED_FLAGS -O2)
check_cxx_source_compiles([[
#ifdef _FORTIFY_SOURCE
#error already fortified
#endif
int main() { return 0; }
]] PHYRELAY_FORTIFY_UNSET)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT PHYRELAY_SANITIZE AND PHYRELAY_FORTIFY_UNSET AND NOT hardening_flags MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

# A wholly static link (the musl target) would need static-pie, which not
# every toolchain offers: it stays a plain static executable.
if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
  message(STATUS "Hardening: static link, no PIE")
else()
  check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    # The static libraries only ever go into these executables: the same
    # code model for them, not -fPIC's, which would reach thread-locals
    # through __tls_get_addr and every global through the GOT.
    add_compile_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,STATIC_LIBRARY>:-fPIE>)
  else()
    message(STATUS "Hardening: no PIE: ${pie_output}")
  endif()
endif()

add_link_options(LINKER:-z,relro,-z,now)
