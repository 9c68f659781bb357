// SPDX-License-Identifier: ISC
// The texts of a support bundle that need no system: its name, its index,
// the lines of a log that mention the daemon, a command line as words, the
// capture's progress line.
#pragma once

#include <ctime>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

// "phyrelayd-bundle-HOST-YYYYmmddTHHMMSSZ" for `host` at `when` (UTC): the
// archive's top directory, and with ".tar.gz" its default file name. A byte
// of the host name that is not a letter, digit, '.', '-' or '_' becomes '_'.
std::string bundle_name(std::string_view host, std::time_t when);

// The index of a bundle: every file with one line of what it holds, and
// what could not be had with the reason, so that whoever reads the bundle
// knows what is there and why the rest is not.
class BundleIndex {
public:
    // A file of the bundle's directory.
    void add(std::string file, std::string what);
    // Something the bundle lacks: `what` ("daemon log", "capture") and why.
    void missing(std::string what, std::string why);
    // The index: `heading`, the files in the order added, then what is
    // missing ("nothing" when all was had). Each entry is one line: line
    // breaks and other control bytes in a reason become blanks.
    std::string text(std::string_view heading) const;
    bool has(std::string_view file) const;

private:
    struct Entry {
        std::string name;
        std::string text;
    };
    std::vector<Entry> files_;
    std::vector<Entry> missing_;
};

// The last `count` lines of `text` that contain `word`, each with its
// newline.
std::string last_lines_with(std::string_view text, std::string_view word, std::size_t count);

// A command line as /proc/PID/cmdline has it (each argument ended by a zero
// byte) as one line of words a shell would read back the same: a word with
// anything but letters, digits and -_./=:,+@% in single quotes.
std::string command_line_text(std::string_view cmdline);

// "capturing on IF: N of M s, K frames"
std::string capture_progress(std::string_view if_name, unsigned elapsed, unsigned total, unsigned long frames);

}  // namespace ctl
