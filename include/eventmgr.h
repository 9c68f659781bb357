// Event manager: DSL line state reports of the chips.
#pragma once

#include "wirepost.h"

void eventmgr_init(const char* event_path);
void eventmgr_enqueue(pktbuf* p);
