// API manager: local API clients on "/tmp/wirpost_d".
#pragma once

#include "wirepost.h"

int apimgr_init();
void apimgr_enqueue(pktbuf* p);
