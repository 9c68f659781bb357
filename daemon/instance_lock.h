// SPDX-License-Identifier: ISC
// Start-up's single-instance lock: of the daemons started on one host, only
// the one holding it serves.
#pragma once

// What became of the claim on the single-instance lock file.
enum class InstanceClaim {
    Held,         // this process is the instance, for as long as it lives
    Busy,         // another process holds the lock
    Unavailable,  // the file cannot be opened or locked; `why` says why
};

// Takes an exclusive lock on the file `lock_path`, created with mode 0600 if
// missing, and keeps it for the process's life: check and claim in one
// step, so that of two daemons started at the same moment only one goes on.
// The file is left in place at exit, as removing it would race with the next
// daemon's claim. Only a regular file of the daemon's own user with a
// single link is used; anything else there is renamed aside beside it, with
// one line on standard error, and the file made afresh without following a
// link. `why`, when the claim is Unavailable, the reason as text.
InstanceClaim claim_instance(const char* lock_path, const char** why);
