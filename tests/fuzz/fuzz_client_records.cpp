// SPDX-License-Identifier: ISC
// phyrelayctl's readers of what the daemon sends: the per-chip record of any
// length and version, turned into metrics, and an announcement's datagram.
// Nothing is read past the input; a record that is read keeps its fields
// through an encoding of its own, and its metrics always say the daemon is up.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "chip_status.h"
#include "events.h"
#include "metrics_text.h"

namespace {

bool same_chips(const ChipStatus& a, const ChipStatus& b) {
    for (std::size_t i = 0; i < CHIP_STATUS_CHIPS; ++i) {
        const ChipEntry& x = a.chips[i];
        const ChipEntry& y = b.chips[i];
        const ChipHistory& h = x.history;
        const ChipHistory& k = y.history;
        if (x.link_up != y.link_up || x.missed != y.missed || x.peer_mac != y.peer_mac || x.rx_frames != y.rx_frames ||
            x.routed_frames != y.routed_frames || x.dropped_frames != y.dropped_frames ||
            h.line_state != k.line_state || h.line_state_seconds != k.line_state_seconds ||
            h.line_state_changes != k.line_state_changes || h.link_ups != k.link_ups ||
            h.link_downs != k.link_downs || h.link_seconds != k.link_seconds)
            return false;
    }
    return a.capture == b.capture && a.ether_type == b.ether_type && a.if_name == b.if_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (const auto s = decode_chip_status(in)) {
        if (ctl::metrics_text(&*s).find("\nphyrelay_up 1\n") == std::string::npos) std::abort();
        std::array<std::uint8_t, CHIP_STATUS_LEN> again{};
        encode_chip_status(*s, again);
        const auto t = decode_chip_status(again);
        // A version-1 record comes back as version 2 with an empty history.
        if (!t || (s->version >= 2 && !same_chips(*s, *t))) std::abort();
    }
    if (const auto value = ctl::parse_event({reinterpret_cast<const char*>(data), size}))
        if (*value < 0 || ctl::event_word(*value).empty()) std::abort();
    return 0;
}
