// Firmware transfer manager: DSP image download over layer 2.
#pragma once

#include <cstdint>
#include <span>

#include "wirepost.h"

int l2xfmgr_init();
void l2xfmgr_enqueue(pktbuf* p);

// Starts or continues a firmware download: chip 0-3 for chip mode, negative
// for address mode; a null path keeps the image path.
int send_fw(int chip, const char* path);

// The pause after each data frame: 500 microseconds.
void pace_sleep();

// A received type-3 frame, Ethernet header first, that acknowledges a
// window: bit 7 of byte 15 clear and status byte 24 zero.
inline bool is_firmware_ack(std::span<const std::uint8_t> frame) {
    return frame.size() > 24 && !(frame[15] & 0x80) && frame[24] == 0;
}
// A chip asking for its image: bit 7 of byte 15 set, bits 0-2 clear.
inline bool is_firmware_request(std::span<const std::uint8_t> frame) {
    return frame.size() > 15 && (frame[15] & 0x80) && (frame[15] & 0x07) == 0;
}
