// SPDX-License-Identifier: ISC
// The daemon's per-chip record as Prometheus metrics, in the text format
// (0.0.4) that a node exporter's textfile collector reads.
#pragma once

#include <string>

#include "chip_status.h"

namespace ctl {

// Every family with its HELP and TYPE, chip by chip; without a record (the
// daemon did not answer) only `phyrelay_up 0`, so that a dead daemon is told
// apart from a dead line, or, when it was `busy` with another client,
// `phyrelay_up 1` and `phyrelay_busy 1`. A version-1 record has no history
// families, a record older than version 3 no firmware families.
std::string metrics_text(const PerChipStatus* status, bool busy = false);

}  // namespace ctl
