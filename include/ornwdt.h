// SPDX-License-Identifier: ISC
// Interface of the platform's hardware-watchdog client library (libornwdt).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A handle greater than 0 when the watchdog is in use, anything else when not.
int watchdog_register(const char* name);
// Expiry time in seconds; 0 on success.
int watchdog_settimeout(int handle, int seconds);
// Feeds the watchdog; 0 on success.
int watchdog_trigger(int handle);
// Ends the registration; 0 on success.
int watchdog_release(int handle);

#ifdef __cplusplus
}
#endif
