// SPDX-License-Identifier: ISC
// A chip's DSL line state as the daemon keeps it and reports it: the
// translated value of the chip's last line-state report.
#pragma once

#include <cstdint>

// The line state of a chip that has reported none yet.
inline constexpr std::uint32_t LINE_STATE_NONE = 0xffffffff;
