// SPDX-License-Identifier: ISC
// Where debug capture writes: the directory and its three ring logs, for the
// daemon that writes them and the tools that collect them. Macros as well as
// constants, so that the daemon's banners, which name the paths, are built
// from the same literals.
#pragma once

#include <array>

#define PHYRELAY_CAPTURE_DIR "/var/dsl/diagnose"
#define PHYRELAY_HANDSHAKING_LOG "dsp_dbg_log_handshaking.tmp"
#define PHYRELAY_SHOWTIME_LOG "dsp_dbg_log_showtime.tmp"
#define PHYRELAY_INFO_LOG "dsp_dbg_log_info.tmp"

inline constexpr const char* CAPTURE_DIR = PHYRELAY_CAPTURE_DIR;
// The logs' file names in CAPTURE_DIR.
inline constexpr std::array<const char*, 3> CAPTURE_LOG_FILES = {PHYRELAY_HANDSHAKING_LOG, PHYRELAY_INFO_LOG,
                                                                 PHYRELAY_SHOWTIME_LOG};
