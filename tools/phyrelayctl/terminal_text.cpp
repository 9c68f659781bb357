// SPDX-License-Identifier: ISC
// Text from the daemon or a chip, escaped so that it cannot steer the terminal.
#include "terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace ctl {

namespace {

// The code point of the valid sequence of `n` bytes at the start of `s`.
std::uint32_t code_point(std::string_view s, std::size_t n) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (n == 1) return b(0);
    std::uint32_t cp = b(0) & (0x7f >> n);
    for (std::size_t i = 1; i < n; ++i) cp = cp << 6 | (b(i) & 0x3f);
    return cp;
}

void escape(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
        out += esc;
    }
}

}  // namespace

std::size_t utf8_length(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c >= 0xe0 && c <= 0xef) n = 3;
    else if (c >= 0xf0 && c <= 0xf4) n = 4;
    else return 0;
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((b(i) & 0xc0) != 0x80) return 0;
    const std::uint32_t cp = code_point(s, n);
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
        return 0;
    return n;
}

std::string terminal_text(std::string_view text, bool line_ends) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        const std::size_t n = utf8_length(rest);
        if (n == 0) {
            // Not UTF-8: a byte that an 8-bit terminal takes as C1 is escaped,
            // any other (Latin-1 text, say) printed as before.
            const auto c = static_cast<unsigned char>(rest[0]);
            if (c >= 0x80 && c <= 0x9f) escape(out, rest.substr(0, 1));
            else out += rest[0];
            ++i;
            continue;
        }
        const std::uint32_t cp = code_point(rest, n);
        const bool line_end =
            line_ends && (cp == '\n' || cp == '\t' || (cp == '\r' && rest.size() > 1 && rest[1] == '\n'));
        if ((cp < 0x20 && !line_end) || (cp >= 0x7f && cp <= 0x9f)) escape(out, rest.substr(0, n));
        else out.append(rest.substr(0, n));
        i += n;
    }
    return out;
}

}  // namespace ctl
