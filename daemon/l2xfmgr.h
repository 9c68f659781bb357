// SPDX-License-Identifier: ISC
// Firmware transfer manager: DSP image download over layer 2.
#pragma once

#include <cstdint>
#include <span>

#include "frame.h"
#include "wirepost.h"

int l2xfmgr_init();
void l2xfmgr_enqueue(pktbuf* p);

// Starts or continues a firmware download: chip 0-3 for chip mode, negative
// for address mode; a null path keeps the image path. For a client: a chip's
// download under way gives way to the call between two of its frames.
int send_fw(int chip, const char* path);

// The pause after each data frame: until 500 microseconds after it started.
void pace_sleep();
