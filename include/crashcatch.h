// SPDX-License-Identifier: ISC
// Interface of the platform's crash-handler library (libcrashcatch).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// On a fatal signal, prints `name`, the signal and a backtrace to standard
// error, then lets the signal end the process as it would have.
void install_crash_handler(const char* name);

#ifdef __cplusplus
}
#endif
