// SPDX-License-Identifier: ISC
// The translation of reported line states into announced values has one
// home, announced_values.h; the Wireshark dissector keeps its own copy in
// Lua, which must say the same for every state a chip can report.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "announced_values.h"

namespace {

// The dissector's ANNOUNCED table: reported state -> announced value.
std::map<int, int> dissector_translation() {
    std::ifstream in(PHYRELAY_DISSECTOR);
    std::stringstream text;
    text << in.rdbuf();
    const std::string lua = text.str();
    const auto begin = lua.find("local ANNOUNCED = {");
    const auto end = lua.find('}', begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    const std::string table = lua.substr(begin, end - begin);
    std::map<int, int> t;
    const std::regex entry(R"(\[(\d+)\]\s*=\s*(\d+))");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it)
        t.emplace(std::stoi((*it)[1]), std::stoi((*it)[2]));
    return t;
}

TEST(AnnouncedValues, TheDissectorTranslatesEveryStateAsTheDaemon) {
    const auto lua = dissector_translation();
    ASSERT_FALSE(lua.empty()) << "no ANNOUNCED table in " << PHYRELAY_DISSECTOR;
    for (int state = 0; state <= 1000; ++state) {
        const auto it = lua.find(state);
        const std::optional<int> theirs = it == lua.end() ? std::nullopt : std::optional<int>(it->second);
        EXPECT_EQ(theirs, translate_line_state(state)) << "state " << state;
    }
    for (const auto& [state, value] : lua) EXPECT_LE(state, 1000) << "the dissector translates " << state;
}

TEST(AnnouncedValues, AnnouncedAreTheLinkChangesAndTheTranslatedStates) {
    for (int value = -1; value <= 1000; ++value) {
        bool translated = false;
        for (int state = 0; state <= 1000; ++state) translated = translated || translate_line_state(state) == value;
        EXPECT_EQ(is_announced(value), translated || value == 20 || value == 21) << value;
    }
}

}  // namespace
