// The listening sockets of the local clients (API, debug shell).
#pragma once

// Binds `fd` to `path` (a stale file from an earlier run is replaced), gives
// the file mode 0660 so that only the daemon's user and group can connect,
// listens with a backlog of 5 and makes `fd` non-blocking. False when the
// path cannot be bound or listened on.
bool listen_local(int fd, const char* path);
