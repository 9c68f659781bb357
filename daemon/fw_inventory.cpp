// SPDX-License-Identifier: ISC
// The firmware inventory: small copies under one lock, so that the transfer
// never waits long for a reader, nor a reader for the transfer.
#include "fw_inventory.h"

#include <algorithm>
#include <chrono>
#include <mutex>  // std::lock_guard

#include "crc32.h"

namespace {

// A span of time in whole units, held to a word.
template <typename Unit>
std::uint32_t clamped(ClockTime::duration d) {
    const auto n = std::chrono::duration_cast<Unit>(d).count();
    return static_cast<std::uint32_t>(std::clamp<decltype(n)>(n, 0, UINT32_MAX));
}

}  // namespace

void FirmwareInventory::begin(Record& r, FirmwareOutcome outcome, FirmwareMode mode, const MacAddr& dest,
                              std::string_view image, std::uint32_t size) {
    FirmwareEntry& e = r.entry;
    e.outcome = static_cast<std::uint32_t>(outcome);
    e.mode = static_cast<std::uint32_t>(mode);
    e.address = dest;
    e.size = size;
    e.crc32 = 0;
    e.crc_bytes = 0;
    e.image.fill('\0');
    std::copy_n(image.begin(), std::min(image.size(), e.image.size() - 1), e.image.begin());
    r.started = r.ended = clock_now();
}

FirmwareInventory::Record* FirmwareInventory::running(std::size_t entry) {
    if (entry >= records_.size()) return nullptr;
    Record& r = records_[entry];
    return r.entry.outcome == static_cast<std::uint32_t>(FirmwareOutcome::RUNNING) ? &r : nullptr;
}

void FirmwareInventory::start(std::size_t entry, FirmwareMode mode, const MacAddr& dest, std::string_view image,
                              std::uint32_t size) {
    if (entry >= records_.size()) return;
    const std::lock_guard hold(lock_);
    begin(records_[entry], FirmwareOutcome::RUNNING, mode, dest, image, size);
}

void FirmwareInventory::sent(std::size_t entry, std::uint32_t at, std::span<const std::uint8_t> bytes) {
    const std::lock_guard hold(lock_);
    Record* r = running(entry);
    if (!r) return;
    FirmwareEntry& e = r->entry;
    // Only bytes that carry the covered run on: none of a window sent again
    // until it passes the covered end, none behind a gap.
    if (at > e.crc_bytes || at + bytes.size() <= e.crc_bytes) return;
    const auto fresh = bytes.subspan(e.crc_bytes - at);
    e.crc32 = crc32_update(e.crc32, fresh);
    e.crc_bytes += static_cast<std::uint32_t>(fresh.size());
}

void FirmwareInventory::end(std::size_t entry, FirmwareOutcome how) {
    const std::lock_guard hold(lock_);
    Record* r = running(entry);
    if (!r) return;
    FirmwareEntry& e = r->entry;
    e.outcome = static_cast<std::uint32_t>(how);
    r->ended = clock_now();
    switch (how) {
    case FirmwareOutcome::COMPLETED: ++e.completed; break;
    case FirmwareOutcome::ABANDONED: ++e.abandoned; break;
    case FirmwareOutcome::REFUSED: ++e.refused; break;
    case FirmwareOutcome::LINK_LOST: ++e.link_lost; break;
    default: break;
    }
}

void FirmwareInventory::refuse(std::size_t entry, FirmwareMode mode, const MacAddr& dest, std::string_view image) {
    if (entry >= records_.size()) return;
    const std::lock_guard hold(lock_);
    Record& r = records_[entry];
    ++r.entry.refused;
    // A download under way there is still the one that goes out.
    if (!running(entry)) begin(r, FirmwareOutcome::REFUSED, mode, dest, image, 0);
}

void FirmwareInventory::read(std::span<FirmwareEntry, FIRMWARE_ENTRIES> out) const {
    const ClockTime now = clock_now();
    const std::lock_guard hold(lock_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const Record& r = records_[i];
        FirmwareEntry& e = out[i];
        e = r.entry;
        if (e.outcome == static_cast<std::uint32_t>(FirmwareOutcome::NONE)) continue;
        const bool runs = e.outcome == static_cast<std::uint32_t>(FirmwareOutcome::RUNNING);
        e.started_seconds = clamped<std::chrono::seconds>(now - r.started);
        e.duration_ms = clamped<std::chrono::milliseconds>((runs ? now : r.ended) - r.started);
    }
}

void FirmwareInventory::clear() {
    const std::lock_guard hold(lock_);
    records_ = {};
}
