// SPDX-License-Identifier: ISC
// chipsim's commands as text, parsed whole before any is played.
#include "script.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace chipsim {

namespace {

constexpr unsigned MAX_FRAGMENTS = 512;  // the daemon's reassembly table
constexpr unsigned MAX_BEATS = 1000;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A comment runs from a '#' at the start of the line or behind a blank.
std::string_view without_comment(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '#' && (i == 0 || is_blank(s[i - 1]))) return s.substr(0, i);
    return s;
}

std::vector<std::string> words(std::string_view s) {
    std::istringstream in{std::string(s)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::optional<int> parse_int(const std::string& text) {
    if (text.empty() || is_blank(text[0])) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

// Decimal seconds, a fraction allowed ("2", "0.5", ".25"), up to a day.
std::optional<double> parse_seconds(const std::string& text) {
    const auto digits = std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto dots = std::count(text.begin(), text.end(), '.');
    if (digits == 0 || dots > 1 || static_cast<std::size_t>(digits + dots) != text.size()) return std::nullopt;
    const double v = std::strtod(text.c_str(), nullptr);
    if (v > MAX_WAIT_S) return std::nullopt;
    return v;
}

// A command's name and usage; the usage's words are also the count of its
// arguments, a bracketed last one optional.
struct Shape {
    const char* name;
    Verb verb;
    const char* usage;  // what follows the name
};

constexpr Shape SHAPES[] = {
    {"state", Verb::STATE, "ID N"},
    {"train", Verb::TRAIN, "ID"},
    {"silent", Verb::SILENT, "ID"},
    {"talk", Verb::TALK, "ID"},
    {"beat", Verb::BEAT, "ID"},
    {"answer", Verb::ANSWER, "ID N"},
    {"fwreq", Verb::FWREQ, "ID"},
    {"acks", Verb::ACKS, "ID"},
    {"noacks", Verb::NOACKS, "ID"},
    {"debug", Verb::DEBUG, "ID TEXT"},
    {"send", Verb::SEND, "HEX"},
    {"quit", Verb::QUIT, ""},
    {"wait", Verb::WAIT, "SECONDS"},
    {"wait-link", Verb::WAIT_LINK, "ID [LIMIT]"},
    {"wait-beats", Verb::WAIT_BEATS, "N [LIMIT]"},
    {"wait-firmware", Verb::WAIT_FIRMWARE, "ID [LIMIT]"},
};

}  // namespace

std::string ScriptParser::check_id(const std::string& verb, const std::string& text, unsigned& id) const {
    if (text.size() != 1 || text[0] < '0' || text[0] > '3') return verb + ": not a chip id (0-3): " + text;
    id = static_cast<unsigned>(text[0] - '0');
    if (std::find(played_.begin(), played_.end(), id) == played_.end())
        return verb + ": chip " + text + " is not played here (-C)";
    return {};
}

ScriptParser::Result ScriptParser::parse(std::string_view line) {
    const std::string_view whole = trim(line);
    if (whole.empty() || whole.front() == '#') return {};
    const std::size_t verb_end = std::min(whole.size(), whole.find_first_of(" \t"));
    const std::string verb(whole.substr(0, verb_end));
    const auto shape =
        std::find_if(std::begin(SHAPES), std::end(SHAPES), [&](const Shape& s) { return verb == s.name; });
    if (shape == std::end(SHAPES)) return {std::nullopt, "unknown command: " + verb};
    const std::string usage = "usage: " + verb + (*shape->usage ? " " : "") + shape->usage;

    Command c;
    c.verb = shape->verb;
    std::string error;

    if (c.verb == Verb::DEBUG) {
        // The text is the rest of the line as it stands, a '#' included.
        std::string_view rest = whole.substr(verb_end);
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        const std::size_t id_end = std::min(rest.size(), rest.find_first_of(" \t"));
        if (id_end == 0) return {std::nullopt, usage};
        if (!(error = check_id(verb, std::string(rest.substr(0, id_end)), c.id)).empty()) return {std::nullopt, error};
        rest.remove_prefix(id_end);
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        c.text = std::string(rest);
        c.source = std::string(whole);
        return {std::move(c), {}};
    }

    const std::string_view command = trim(without_comment(whole));
    c.source = std::string(command);
    if (c.verb == Verb::SEND) {
        const std::string hex(trim(command.substr(verb_end)));
        auto bytes = parse_hex(hex);
        if (!bytes || bytes->empty()) return {std::nullopt, "send: not hexadecimal bytes: " + hex};
        c.frame = std::move(*bytes);
        return {std::move(c), {}};
    }

    const std::vector<std::string> args = words(command.substr(verb_end));
    const std::string_view u = shape->usage;
    const std::size_t wanted = static_cast<std::size_t>(std::count(u.begin(), u.end(), ' ') + (u.empty() ? 0 : 1));
    const bool optional_last = u.find('[') != std::string_view::npos;
    if (args.size() > wanted || args.size() < wanted - (optional_last ? 1 : 0)) return {std::nullopt, usage};

    const bool takes_id = u.substr(0, 2) == "ID";
    if (takes_id && !(error = check_id(verb, args[0], c.id)).empty()) return {std::nullopt, error};

    switch (c.verb) {
    case Verb::STATE: {
        const auto n = parse_int(args[1]);
        if (!n) return {std::nullopt, "state: not a number: " + args[1]};
        c.number = *n;
        break;
    }
    case Verb::ANSWER: {
        const auto n = parse_int(args[1]);
        if (!n || *n < 0 || *n > static_cast<int>(MAX_FRAGMENTS))
            return {std::nullopt, "answer: fragments 0-" + std::to_string(MAX_FRAGMENTS) + ": " + args[1]};
        c.number = *n;
        break;
    }
    case Verb::WAIT: {
        const auto s = parse_seconds(args[0]);
        if (!s) return {std::nullopt, "wait: not seconds from 0 to a day (e.g. 2 or 0.5): " + args[0]};
        c.seconds = *s;
        break;
    }
    case Verb::WAIT_LINK:
    case Verb::WAIT_BEATS:
    case Verb::WAIT_FIRMWARE: {
        if (c.verb == Verb::WAIT_BEATS) {
            const auto n = parse_int(args[0]);
            if (!n || *n < 1 || *n > static_cast<int>(MAX_BEATS))
                return {std::nullopt, "wait-beats: heartbeats 1-" + std::to_string(MAX_BEATS) + ": " + args[0]};
            c.number = *n;
        }
        c.seconds = c.verb == Verb::WAIT_LINK     ? WAIT_LINK_LIMIT_S
                    : c.verb == Verb::WAIT_BEATS ? WAIT_BEAT_LIMIT_S * c.number
                                                 : WAIT_FIRMWARE_LIMIT_S;
        if (args.size() == 2) {
            const auto s = parse_seconds(args[1]);
            if (!s || *s == 0) return {std::nullopt, verb + ": a limit in seconds above 0, up to a day: " + args[1]};
            c.seconds = *s;
        }
        // A silent chip answers no heartbeat: its link cannot come up.
        if (c.verb == Verb::WAIT_LINK && silent_[c.id])
            return {std::nullopt, "wait-link: chip " + args[0] + " is silent (talk " + args[0] + " first)"};
        break;
    }
    case Verb::SILENT: silent_[c.id] = true; break;
    case Verb::TALK: silent_[c.id] = false; break;
    default: break;
    }
    return {std::move(c), {}};
}

Script parse_script(std::istream& in, const std::string& name, const std::vector<unsigned>& played) {
    Script script;
    ScriptParser parser(played);
    unsigned number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        auto [command, error] = parser.parse(line);
        if (!error.empty()) return {{}, name + ":" + std::to_string(number) + ": " + error};
        if (command) script.steps.push_back(Step{number, std::move(*command)});
    }
    if (in.bad()) return {{}, name + ": cannot be read"};
    return script;
}

}  // namespace chipsim
