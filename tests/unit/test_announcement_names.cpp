// SPDX-License-Identifier: ISC
// The names phyrelayctl gives the announced values: the meaning it prints
// and the word a program gets in PHYRELAY_EVENT_NAME.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "announcement_names.h"

namespace {

struct Named {
    int value;
    const char* word;
    std::optional<std::string> meaning;
};

TEST(AnnouncementNames, EveryAnnouncedValueAndAFewOthers) {
    const Named table[] = {
        {21, "link-up", "link up"},     {20, "link-down", "link down"}, {0, "idle", "idle"},
        {1, "training", "training"},    {3, "showtime", "showtime"},    {2, "line-state", std::nullopt},
        {4, "line-state", std::nullopt}, {5, "line-state", std::nullopt}, {6, "line-state", std::nullopt},
        {30, "line-state", std::nullopt}, {100, "line-state", std::nullopt}, {101, "line-state", std::nullopt},
        // Never announced: a daemon of another version, or another sender.
        {7, "unknown", std::nullopt},   {22, "unknown", std::nullopt},  {102, "unknown", std::nullopt},
        {999999999, "unknown", std::nullopt},
    };
    for (const auto& n : table) {
        EXPECT_EQ(ctl::announcement_word(n.value), n.word) << n.value;
        EXPECT_EQ(ctl::announcement_meaning(n.value), n.meaning) << n.value;
    }
}

}  // namespace
