// SPDX-License-Identifier: ISC
// The addresses the tests give the host and the four chips.
#pragma once

#include "frame.h"

namespace common {

inline constexpr MacAddr OWN_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr MacAddr CHIP_MAC[4] = {{0x02, 0, 0, 0, 0, 0x10},
                                        {0x02, 0, 0, 0, 0, 0x11},
                                        {0x02, 0, 0, 0, 0, 0x12},
                                        {0x02, 0, 0, 0, 0, 0x13}};

}  // namespace common
