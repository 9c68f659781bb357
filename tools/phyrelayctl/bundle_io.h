// SPDX-License-Identifier: ISC
// What the support bundle does with the system: a private directory for its
// files, bounded reads of files others may have put links or pipes in place
// of, and programs run by absolute path with a fixed argument list and
// environment, no shell, bounded in time and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

// A directory of its own (mode 0700) made from `pattern` (ending in
// XXXXXX), removed with everything in it when this goes. Failure when it
// cannot be made.
class TempDir {
public:
    explicit TempDir(std::string pattern);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A new file of mode 0600 at `path` with `content`; false, with why, when it
// exists or cannot be written.
bool write_new_file(const std::string& path, std::string_view content, std::string& why);

// What was read of a file: its first bytes (or its last with `tail`), at
// most the limit; its size then.
struct FileRead {
    std::string data;
    std::uint64_t size = 0;
    bool cut = false;
};
// Reads the file at `path` without following a link at its end or waiting
// on a pipe, when it is a regular file; nothing, with why, otherwise.
std::optional<FileRead> read_regular(const std::string& path, std::size_t limit, bool tail, std::string& why);

// The first of `candidates` (absolute paths) that is an executable regular
// file.
std::optional<std::string> find_fixed(std::initializer_list<const char*> candidates);

struct ProgramResult {
    bool started = false;
    int status = -1;  // the exit status, or -signal
    bool timed_out = false;
    std::string out;  // standard output, when kept
    bool out_cut = false;
    std::string err;  // the start of standard error
    // "exit status N", "signal N", "no end within N s", or why it did not start.
    std::string end_text;
};
// Runs argv (argv[0] an absolute path) with standard input from /dev/null,
// in a process group of its own, with only PATH=/usr/sbin:/usr/bin:/sbin:/bin
// and LC_ALL=C in its environment. Its standard output goes to `out_fd`, or
// is kept, at most `out_limit` bytes, when `out_fd` is -1. Its group is
// killed past `limit`.
ProgramResult run_fixed(const std::vector<std::string>& argv, int out_fd, std::size_t out_limit,
                        std::chrono::seconds limit);

}  // namespace ctl
