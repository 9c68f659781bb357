// SPDX-License-Identifier: ISC
// What phyrelayctl makes of the daemon's and the chips' text before it
// reaches a terminal: control characters of every kind as \xNN, everything
// else, UTF-8 above all, as it came.
#include <gtest/gtest.h>

#include <string>

#include "terminal_text.h"

namespace {

TEST(TerminalText, ControlsAreEscapedAndTextIsKept) {
    const std::string utf8 = "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80";
    const struct {
        const char* what;
        std::string in;
        std::string lines;  // with line ends kept
        std::string field;  // as one field
    } cases[] = {
        {"plain", "ver 4.1 ok", "ver 4.1 ok", "ver 4.1 ok"},
        {"line ends and tabs", "a\tb\r\nc\n", "a\tb\r\nc\n", "a\\x09b\\x0d\\x0ac\\x0a"},
        {"a carriage return that rewrites the line", "ok\rFAIL", "ok\\x0dFAIL", "ok\\x0dFAIL"},
        {"a carriage return at the end", "ok\r", "ok\\x0d", "ok\\x0d"},
        {"escape sequences", "\x1b[2J\x1b]0;t\a", "\\x1b[2J\\x1b]0;t\\x07", "\\x1b[2J\\x1b]0;t\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f"},
        {"C1, raw", "\x9b" "31m\x85\x90", "\\x9b31m\\x85\\x90", "\\x9b31m\\x85\\x90"},
        {"C1, in UTF-8", "\xc2\x9b" "31m\xc2\x80", "\\xc2\\x9b31m\\xc2\\x80", "\\xc2\\x9b31m\\xc2\\x80"},
        // Continuation bytes of 0x80-0x9f within real characters.
        {"UTF-8 text", utf8, utf8, utf8},
        {"U+00A0 and Latin-1", "\xc2\xa0\xe9", "\xc2\xa0\xe9", "\xc2\xa0\xe9"},
        {"a sequence cut short", "\xe2\x82", "\xe2\\x82", "\xe2\\x82"},
        {"a lead byte before C1", "\xc2\xc2\x9b", "\xc2\\xc2\\x9b", "\xc2\\xc2\\x9b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ctl::terminal_text(c.in, true), c.lines);
        EXPECT_EQ(ctl::terminal_text(c.in, false), c.field);
    }
}

TEST(TerminalText, Utf8Lengths) {
    EXPECT_EQ(ctl::utf8_length("a"), 1u);
    EXPECT_EQ(ctl::utf8_length("\xc3\xa9x"), 2u);
    EXPECT_EQ(ctl::utf8_length("\xe2\x82\xac"), 3u);
    EXPECT_EQ(ctl::utf8_length("\xf0\x9f\x98\x80"), 4u);
    for (const char* bad : {"", "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_EQ(ctl::utf8_length(bad), 0u) << bad;
}

}  // namespace
