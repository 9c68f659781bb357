// SPDX-License-Identifier: ISC
// What `status` writes of a chip, for the commands that report the same
// fields: the same keys then hold the same values.
#pragma once

#include <string_view>

#include "chip_status.h"
#include "output.h"

namespace ctl {

// A chip's last line state (null before any), its name ("none" before any)
// and the seconds since it began; all three null from a record without the
// chips' history (`h` null).
struct LineStateValues {
    Value state;
    Value name;
    Value seconds;
};
LineStateValues line_state_values(const ChipHistory* h);

// JSON: a firmware entry as an object under `key`, null (`f` null) from a
// daemon whose record has no firmware inventory.
void write_chip_firmware(Output& out, const FirmwareEntry* f, std::string_view key);

}  // namespace ctl
