// SPDX-License-Identifier: ISC
// The TLV parser on arbitrary bytes: it must never report a value that
// reaches past the message, and what it reports must be readable.
#include <cstdint>
#include <cstdlib>

#include "wirepost.h"

// Reading every reported byte lets the sanitizers see a value out of bounds.
volatile unsigned fuzz_tlv_sink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) return 0;
    TlvEntry table[3];
    if (tlv_info_parse(table, 3, data, static_cast<std::uint32_t>(size)) != 0) return 0;
    unsigned sum = 0;
    for (const TlvEntry& e : table) {
        if (!e.value) continue;
        if (e.value < data || e.value + e.length > data + size) std::abort();
        for (std::uint32_t i = 0; i < e.length; ++i) sum += e.value[i];
    }
    fuzz_tlv_sink = sum;
    return 0;
}
