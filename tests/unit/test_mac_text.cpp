// SPDX-License-Identifier: ISC
// A MAC address's text: the same on every C library.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "mac_text.h"

#if defined(__GLIBC__)
#include <netinet/ether.h>
#endif

namespace {

constexpr bool formats_as(const MacAddr& mac, std::string_view expected) {
    char text[MAC_TEXT_SIZE]{};
    return std::string_view(format_mac(mac, text)) == expected;
}
static_assert(formats_as({0x02, 0x0a, 0xb0, 0x00, 0xc1, 0x00}, "2:a:b0:0:c1:0"));

struct Case {
    MacAddr mac;
    const char* text;
};

constexpr Case kCases[] = {
    {{0x02, 0x0a, 0xb0, 0x00, 0xc1, 0x00}, "2:a:b0:0:c1:0"},
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0:0:0:0:0:0"},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "ff:ff:ff:ff:ff:ff"},
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "0:11:22:33:44:55"},
    {{0x01, 0x10, 0xec, 0x00, 0x00, 0x02}, "1:10:ec:0:0:2"},
    {{0x0f, 0xf0, 0x09, 0x90, 0xab, 0xcd}, "f:f0:9:90:ab:cd"},
    {{0x02, 0xde, 0xad, 0xbe, 0xef, 0x01}, "2:de:ad:be:ef:1"},
};

TEST(MacText, LowerCaseHexWithoutLeadingZeros) {
    for (const Case& c : kCases) {
        char text[MAC_TEXT_SIZE];
        std::memset(text, 'x', sizeof text);
        const char* out = format_mac(c.mac, text);
        EXPECT_EQ(out, text);
        EXPECT_STREQ(text, c.text);
    }
}

// What the daemon prints, it reads back; and the two-digit form people write.
TEST(MacText, ReadsWhatItWritesAndTheTwoDigitForm) {
    for (const Case& c : kCases) {
        MacAddr mac{};
        EXPECT_TRUE(parse_mac(c.text, mac)) << c.text;
        EXPECT_EQ(mac, c.mac) << c.text;
    }
    MacAddr mac{};
    EXPECT_TRUE(parse_mac("02:0A:b0:00:C1:00", mac));
    EXPECT_EQ(mac, (MacAddr{0x02, 0x0a, 0xb0, 0x00, 0xc1, 0x00}));
    const MacAddr kept = mac;
    for (const char* bad : {"", "02:00:00:00:00", "02:00:00:00:00:10:", "02-00-00-00-00-10", "02:00:00:00:00:100",
                            "g2:00:00:00:00:10", "02::00:00:00:10", " 02:00:00:00:00:10"}) {
        EXPECT_FALSE(parse_mac(bad, mac)) << bad;
        EXPECT_EQ(mac, kept) << bad;
    }
}

#if defined(__GLIBC__)
// The daemon printed glibc's text before it wrote its own: it must not change.
TEST(MacText, SameAsGlibcEtherNtoa) {
    for (const Case& c : kCases) {
        ether_addr addr{};
        std::memcpy(addr.ether_addr_octet, c.mac.data(), MAC_LEN);
        char ours[MAC_TEXT_SIZE];
        char theirs[MAC_TEXT_SIZE];
        EXPECT_STREQ(format_mac(c.mac, ours), ether_ntoa_r(&addr, theirs)) << c.text;
    }
}
#endif

}  // namespace
