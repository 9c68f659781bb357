// SPDX-License-Identifier: ISC
// The texts of a support bundle that need no system.
#include "bundle_text.h"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace ctl {

namespace {

bool plain(char c, std::string_view also) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           also.find(c) != std::string_view::npos;
}

std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

}  // namespace

std::string bundle_name(std::string_view host, std::time_t when) {
    std::string name = "phyrelayd-bundle-";
    for (const char c : host) name += plain(c, ".-_") ? c : '_';
    if (host.empty()) name += "unknown";
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return name + "-" + stamp;
}

void BundleIndex::add(std::string file, std::string what) { files_.push_back({std::move(file), std::move(what)}); }

void BundleIndex::missing(std::string what, std::string why) {
    missing_.push_back({std::move(what), std::move(why)});
}

bool BundleIndex::has(std::string_view file) const {
    return std::any_of(files_.begin(), files_.end(), [&](const Entry& e) { return e.name == file; });
}

std::string BundleIndex::text(std::string_view heading) const {
    std::size_t width = 0;
    for (const auto& f : files_) width = std::max(width, f.name.size());
    std::string out = one_line(heading) + "\n\nFiles:\n";
    for (const auto& f : files_) {
        std::string name = f.name;
        name.resize(width + 2, ' ');
        out += "  " + name + one_line(f.text) + "\n";
    }
    out += "\nNot in this bundle:\n";
    if (missing_.empty()) out += "  nothing\n";
    for (const auto& m : missing_) out += "  " + one_line(m.name) + ": " + one_line(m.text) + "\n";
    return out;
}

std::string last_lines_with(std::string_view text, std::string_view word, std::size_t count) {
    std::deque<std::string_view> kept;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.find(word) == std::string_view::npos) continue;
        kept.push_back(line);
        if (kept.size() > count) kept.pop_front();
    }
    std::string out;
    for (const auto line : kept) {
        out += line;
        out += '\n';
    }
    return out;
}

std::string command_line_text(std::string_view cmdline) {
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
    std::string out;
    bool first = true;
    while (true) {
        const std::size_t end = cmdline.find('\0');
        const std::string_view word = cmdline.substr(0, end);
        if (!first) out += ' ';
        first = false;
        if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return plain(c, "-_./=:,+@%"); })) {
            out += word;
        } else {
            out += '\'';
            for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
            out += '\'';
        }
        if (end == std::string_view::npos) break;
        cmdline.remove_prefix(end + 1);
    }
    return out;
}

std::string capture_progress(std::string_view if_name, unsigned elapsed, unsigned total, unsigned long frames) {
    return "capturing on " + std::string(if_name) + ": " + std::to_string(elapsed) + " of " + std::to_string(total) +
           " s, " + std::to_string(frames) + (frames == 1 ? " frame" : " frames");
}

}  // namespace ctl
