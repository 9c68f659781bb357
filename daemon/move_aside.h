// SPDX-License-Identifier: ISC
// Making room at a path of the daemon's (a local socket, the instance lock)
// without losing what someone else left there: it is renamed aside beside
// it, with one line on standard error.
#pragma once

#include <sys/stat.h>

#include <cstddef>

bool same_file(const struct stat& a, const struct stat& b);

inline constexpr std::size_t DESCRIPTION_SIZE = 80;

// What a file found in the daemon's place is, for the lines about it.
void describe(const struct stat& st, char* out, std::size_t size);

enum class Moved {
    Done,     // moved, and said so
    Changed,  // the path no longer holds that file; nothing moved
    Failed,   // errno says why
};

// Moves the file `seen` at `path` to a new name beside it, so that the path
// is free and nothing of its owner's is lost. Only that very file: another
// daemon may have put its own in its place since it was looked at.
Moved move_aside(const char* path, const struct stat& seen);
