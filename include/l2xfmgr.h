// Firmware transfer manager: DSP image download over layer 2.
#pragma once

#include "wirepost.h"

int l2xfmgr_init();
void l2xfmgr_enqueue(pktbuf* p);
