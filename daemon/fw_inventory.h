// SPDX-License-Identifier: ISC
// The firmware inventory: for each chip, and for the addresses that are no
// chip's, the last download the firmware transfer made and how many of its
// downloads ended which way since start-up. The transfer writes it, one call
// at a time; the API worker reads it for local code 16. Times are on the
// clock seam.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "chip_status.h"
#include "clock.h"
#include "posix_mutex.h"

class FirmwareInventory {
public:
    // Entries are chips 0-3 and FIRMWARE_UNKNOWN_ADDRESS; a larger index is
    // left alone.

    // A download to `dest` whose header frame goes out now: the entry's last
    // download from here on, running.
    void start(std::size_t entry, FirmwareMode mode, const MacAddr& dest, std::string_view image, std::uint32_t size);
    // Image bytes from file offset `at` went out for the entry's running
    // download. Each byte counts once towards its CRC, in file order: bytes
    // sent again, as a window is, are not counted again.
    void sent(std::size_t entry, std::uint32_t at, std::span<const std::uint8_t> bytes);
    // The entry's running download ended `how`.
    void end(std::size_t entry, FirmwareOutcome how);
    // A request whose image could not be used, refused before any frame: it
    // counts, and it is the entry's last download unless one runs there.
    void refuse(std::size_t entry, FirmwareMode mode, const MacAddr& dest, std::string_view image);

    // Every entry as code 16 reports it, ages as of now.
    void read(std::span<FirmwareEntry, FIRMWARE_ENTRIES> out) const;
    // As at start-up.
    void clear();

private:
    struct Record {
        FirmwareEntry entry;
        ClockTime started{};
        ClockTime ended{};
    };
    // Starts the entry's last download afresh, without its counts.
    static void begin(Record& r, FirmwareOutcome outcome, FirmwareMode mode, const MacAddr& dest,
                      std::string_view image, std::uint32_t size);
    // The entry's record while a download runs there; null otherwise.
    Record* running(std::size_t entry);

    mutable PosixMutex lock_;
    std::array<Record, FIRMWARE_ENTRIES> records_{};
};
