// SPDX-License-Identifier: ISC
// API manager: local API clients on "/tmp/wirpost_d". Local requests are
// answered here, firmware requests start a download, and every other request
// goes to the chip it names, whose answer is relayed back, joined from its
// fragments where the chip sent several.
#pragma once

#include "wirepost.h"

int apimgr_init();
void apimgr_enqueue(pktbuf* p);

// A chip's link went down, its link-down count already stepped: an answer of
// it under reassembly is released. Safe from any thread.
void apimgr_chip_down(int chip);
