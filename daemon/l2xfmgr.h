// SPDX-License-Identifier: ISC
// Firmware transfer manager: DSP image download over layer 2.
#pragma once

#include <cstdint>
#include <span>

#include "chip_status.h"
#include "client_creds.h"
#include "frame.h"
#include "wirepost.h"

int l2xfmgr_init();
void l2xfmgr_enqueue(pktbuf* p);

// Starts or continues a firmware download: chip 0-3 for chip mode, negative
// for address mode; a null path keeps the image path. For a client: a chip's
// download under way gives way to the call between two of its frames.
int send_fw(int chip, const char* path);
// The same for a local client: its path is opened with the client's rights,
// and a chip's later download from that path too; nothing is opened for a
// client whose rights cannot be taken, unless it is root.
int send_fw(int chip, const char* path, const ClientCreds& client);

// Each chip's firmware downloads, then the unknown-address entry's, as local
// code 16 reports them; from any thread.
void firmware_inventory(std::span<FirmwareEntry, FIRMWARE_ENTRIES> out);

// The pause after each data frame: until 500 microseconds after it started.
void pace_sleep();
