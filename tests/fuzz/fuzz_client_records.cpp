// SPDX-License-Identifier: ISC
// phyrelayctl's readers of what the daemon sends: the per-chip record of any
// length and version, turned into metrics, and an announcement's datagram.
// Nothing is read past the input; a record that is read keeps its fields
// through an encoding of its own, and its metrics always say the daemon is up.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "announcement_names.h"
#include "chip_status.h"
#include "metrics_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (const auto s = decode_chip_status(in)) {
        if (ctl::metrics_text(&*s).find("\nphyrelay_up 1\n") == std::string::npos) std::abort();
        std::array<std::uint8_t, CHIP_STATUS_LEN> again{};
        encode_chip_status(*s, again);
        const auto t = decode_chip_status(again);
        // A version-1 record comes back as the current version with an empty
        // history; a name without its zero, cut to the 15 characters a record
        // holds.
        const std::string name = s->if_name.substr(0, CHIP_STATUS_IFNAME_LEN - 1);
        if (!t || (s->version >= 2 && (t->chips != s->chips || t->capture != s->capture ||
                                       t->ether_type != s->ether_type || t->if_name != name)))
            std::abort();
        // From version 3, the firmware inventory too (its paths cut as read).
        if (s->version >= 3 && t->firmware != s->firmware) std::abort();
    }
    if (const auto value = ctl::parse_announcement({reinterpret_cast<const char*>(data), size}))
        if (*value < 0 || ctl::announcement_word(*value).empty()) std::abort();
    return 0;
}
