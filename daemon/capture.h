// SPDX-License-Identifier: ISC
// Debug capture: its state, the hooks the managers call at fixed points of
// line training and showtime, and the writes of the chips' debug output into
// three ring log files. It reaches only the command runner, the clock and the
// files. Every variable is a whole word shared without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "wirepost.h"

// Where a line is, as capture follows it.
enum CapturePhase : int { PHASE_IDLE = 0, PHASE_TRAINING = 1, PHASE_SHOWTIME = 3 };
// A dump of the DSP's state, started by a dbg_shell command.
enum DumpState : std::uint8_t { DUMP_IDLE = 0, DUMP_DUE = 1, DUMP_RUNNING = 2 };

// 1 while capture is on. Written by the main thread (-D) and the API worker.
extern std::atomic<int> debug_capture;
// A CapturePhase. Written by the event manager's worker.
extern std::atomic<int> capture_phase;
// Heartbeat replies in showtime, up to 100. Written by the link manager's
// worker (counting) and the event manager's worker (reset at a line-down).
extern std::atomic<std::uint32_t> showtime_beats;
// The deb-99 dump's DumpState. Written by the link manager's worker
// (start) and the debug manager's worker (its end seen).
extern std::atomic<std::uint8_t> dbg99_state;
// The deb-100 dump's DumpState. Written by the debug manager's worker
// (due, end seen) and the link manager's worker (start).
extern std::atomic<std::uint8_t> dbg100_state;
// Write offsets of the logs. Written by the debug manager's worker and, when
// capture is turned on, the API worker.
extern std::atomic<std::uint32_t> handshake_log_offset;
extern std::atomic<std::uint32_t> showtime_log_offset;
extern std::atomic<std::uint32_t> info_log_offset;

// Creates (mode 0640) or empties the three capture log files; returns 0.
// Only our own single-link regular files in our own capture directory are
// emptied; anything else is refused with the file's failure line. Also lets
// a full info log take text again.
int reset_debug_logs();

// Switches capture over and returns the new state, 1 on or 0 off. Turning
// it on empties the logs and restarts the kernel log dump.
int capture_toggle();

// Capture hooks, called at a chip's link-up, for every heartbeat reply of an
// up chip, and for every translated line state report (0, 1 or 3) of a chip.
// The commands they run are bounded per chip and command: a burst of 10,
// refilled at one a second on the clock seam; what finds none left is
// skipped.
void capture_on_link_up(int chip);
void capture_on_heartbeat_reply(int chip);
void capture_on_line_state(int chip, int state);

// One type-11 frame, data at its ChipHeader: its text into the log that the
// capture state names. Frees it.
void write_debug_log(pktbuf* pkt);

// A parsed entry's value inside `message`: empty when it does not start
// there, cut where it would reach past the message's end.
std::span<const std::uint8_t> capture_text(std::span<const std::uint8_t> message, const TlvEntry& entry);

// Puts the capture logs below `root` instead of the system's root (tests).
void set_capture_root(const std::string& root);
// Capture off, phase, counts, dump states and offsets back to 0, the
// command allowances full again.
void capture_reset();
