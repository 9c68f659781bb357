// SPDX-License-Identifier: ISC
// bundle --capture: the chip link's frames of the daemon's EtherType, taken
// with libpcap and written as pcapng. Builds without libpcap have the same
// entry points and say the capture is not in the build.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace ctl {

// The largest capture file: beyond it the capture stops.
inline constexpr std::uint64_t CAPTURE_FILE_LIMIT = 64 << 20;

struct LinkCapture {
    bool done = false;  // a capture file was written (perhaps without frames)
    std::string why;    // why there is none
    unsigned long frames = 0;
    std::uint64_t bytes = 0;
    unsigned seconds = 0;  // how long it ran
    std::vector<std::string> notes;  // what the reader should know: ended early, cut at the limit, drops
};

// Whether this build can capture.
bool link_capture_built();

// Captures on `if_name` for `seconds`, frames of `ether_type` only, into
// the new file `path`; a progress line on standard error while it is a
// terminal, cleared at the end. Ends early once `stop` is set.
LinkCapture capture_link(const std::string& if_name, std::uint16_t ether_type, unsigned seconds,
                         const std::string& path, const volatile std::sig_atomic_t& stop);

}  // namespace ctl
