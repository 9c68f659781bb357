// SPDX-License-Identifier: ISC
// The metrics file in a node exporter's textfile directory. The directory is
// trusted only when no one but root or the caller can change what is in it:
// anyone else could replace the metrics, or plant a link at the file's name.
#pragma once

#include <sys/types.h>

#include <string>

namespace ctl {

inline constexpr const char* TEXTFILE_NAME = "phyrelayd.prom";

// `dir` opened for writing the file into, when it is a directory (not a
// symbolic link) of root or of `caller`, which others may not write unless
// it is sticky; otherwise -1, and `why` says what is wrong.
int open_textfile_dir(const std::string& dir, uid_t caller, std::string& why);

// `text` as TEXTFILE_NAME in the directory `dirfd` (`dir` for messages), all
// of it or nothing: first a hidden file of its own that the collector skips,
// created afresh, then renamed over the old one, so that the collector never
// reads half a file. False, with `why`, when that fails.
bool write_textfile(int dirfd, const std::string& dir, const std::string& text, std::string& why);

}  // namespace ctl
