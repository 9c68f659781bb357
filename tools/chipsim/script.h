// SPDX-License-Identifier: ISC
// chipsim's commands as text: one a line, typed or from a scenario file,
// with comments, blank lines and waits. A scenario is parsed whole before
// any of it is played, so that a mistake in it sends nothing.
#pragma once

#include <array>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chipsim.h"

namespace chipsim {

enum class Verb {
    STATE,          // state ID N
    TRAIN,          // train ID
    SILENT,         // silent ID
    TALK,           // talk ID
    BEAT,           // beat ID
    ANSWER,         // answer ID N
    FWREQ,          // fwreq ID
    ACKS,           // acks ID
    NOACKS,         // noacks ID
    DEBUG,          // debug ID TEXT
    SEND,           // send HEX
    QUIT,           // quit
    WAIT,           // wait SECONDS
    WAIT_LINK,      // wait-link ID [LIMIT]
    WAIT_BEATS,     // wait-beats N [LIMIT]
    WAIT_FIRMWARE,  // wait-firmware ID [LIMIT]
};

// The limits of the waits for the daemon when a line names none: its first
// heartbeat comes 2 seconds after its start, the next ones 2 seconds apart.
inline constexpr double WAIT_LINK_LIMIT_S = 10;
inline constexpr double WAIT_BEAT_LIMIT_S = 5;  // for each heartbeat
inline constexpr double WAIT_FIRMWARE_LIMIT_S = 60;
// The longest wait a line may ask for: a day.
inline constexpr double MAX_WAIT_S = 86400;

struct Command {
    Verb verb = Verb::QUIT;
    unsigned id = 0;      // the chip, for the verbs that name one
    int number = 0;       // state's N, answer's fragments, wait-beats' count
    double seconds = 0;   // wait's time; the limit of the other waits
    std::string text;     // debug's text
    Bytes frame;          // send's frame
    std::string source;   // the command as written, comment and outer blanks left out
};

// Parses lines one after the other for the chips played, with what a line
// needs to know of the lines before it: which chips are silent.
class ScriptParser {
public:
    explicit ScriptParser(std::vector<unsigned> played) : played_(std::move(played)) {}

    struct Result {
        std::optional<Command> command;  // nothing for a blank line or a comment
        std::string error;               // why the line is wrong; empty when it is not
    };
    Result parse(std::string_view line);

private:
    std::string check_id(const std::string& verb, const std::string& text, unsigned& id) const;

    std::vector<unsigned> played_;
    std::array<bool, 4> silent_{};
};

struct Step {
    unsigned line;  // counted from 1
    Command command;
};

struct Script {
    std::vector<Step> steps;
    std::string error;  // "NAME:LINE: reason" for the first wrong line; then no steps
};

// Reads and parses a whole scenario; `name` is what errors call it.
Script parse_script(std::istream& in, const std::string& name, const std::vector<unsigned>& played);

}  // namespace chipsim
