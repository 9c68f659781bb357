// SPDX-License-Identifier: ISC
// The daemon's verbose log: lines printed only with -v.
#pragma once

extern int verbose_mode;  // -v

// Prints only with -v, behind a "[seconds.micros]" wall-clock prefix.
// Returns the result of printing the message, or -1 when not verbose.
int log_verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
