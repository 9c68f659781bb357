// SPDX-License-Identifier: ISC
// What the daemon tells a service manager beyond the watchdog's messages.
#pragma once

// Says "READY=1" on the service manager's notification socket (NOTIFY_SOCKET)
// once the local sockets listen, so that a unit of Type=notify counts as
// started only then. Nothing happens without a service manager.
void service_ready();
