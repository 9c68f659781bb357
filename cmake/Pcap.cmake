# SPDX-License-Identifier: ISC
# libpcap, for phyrelayctl's capture of the chip link in a support bundle:
# optional. Found through pkg-config or the usual paths, and only taken when
# a program links with it for the target (a cross build may not find the
# host's). The target phyrelay_pcap carries it, or nothing but
# PHYRELAY_HAVE_PCAP=0, so that its users build either way.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(PC_LIBPCAP QUIET libpcap)
endif()
find_path(PCAP_INCLUDE_DIR pcap/pcap.h HINTS ${PC_LIBPCAP_INCLUDE_DIRS})
find_library(PCAP_LIBRARY pcap HINTS ${PC_LIBPCAP_LIBRARY_DIRS})

set(pcap_found OFF)
if(PCAP_INCLUDE_DIR AND PCAP_LIBRARY)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_INCLUDES ${PCAP_INCLUDE_DIR})
  set(CMAKE_REQUIRED_LIBRARIES ${PCAP_LIBRARY})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <pcap/pcap.h>
int main() { return pcap_lib_version() != nullptr ? 0 : 1; }
]] PHYRELAY_PCAP_LINKS)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_LIBRARIES)
  unset(CMAKE_REQUIRED_QUIET)
  set(pcap_found ${PHYRELAY_PCAP_LINKS})
endif()

option(PHYRELAY_WITH_PCAP "Capture the chip link in phyrelayctl's support bundle with libpcap (default: on when found)"
       ${pcap_found})
add_library(phyrelay_pcap INTERFACE)
if(PHYRELAY_WITH_PCAP)
  if(NOT pcap_found)
    message(FATAL_ERROR "PHYRELAY_WITH_PCAP is on, but no libpcap links for this target "
                        "(Debian: libpcap-dev; or -DPHYRELAY_WITH_PCAP=OFF)")
  endif()
  target_include_directories(phyrelay_pcap INTERFACE ${PCAP_INCLUDE_DIR})
  target_link_libraries(phyrelay_pcap INTERFACE ${PCAP_LIBRARY})
  target_compile_definitions(phyrelay_pcap INTERFACE PHYRELAY_HAVE_PCAP=1)
  message(STATUS "libpcap: ${PCAP_LIBRARY} (phyrelayctl bundle --capture)")
else()
  target_compile_definitions(phyrelay_pcap INTERFACE PHYRELAY_HAVE_PCAP=0)
  message(STATUS "libpcap: not used; phyrelayctl bundle has no capture")
endif()
