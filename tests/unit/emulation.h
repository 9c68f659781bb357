// SPDX-License-Identifier: ISC
// The unit tests of a target build run under qemu-user, which CTest tells
// them through PHYRELAY_EMULATED (see CMakeLists.txt).
#pragma once

#include <cstdlib>

inline bool under_emulation() { return std::getenv("PHYRELAY_EMULATED") != nullptr; }

// "threadsafe" death tests execute the test binary again, which only the
// emulator can run; under emulation the child is forked instead, as in the
// "fast" style.
inline const char* safe_death_test_style() { return under_emulation() ? "fast" : "threadsafe"; }
