// SPDX-License-Identifier: ISC
// A JSON reader for the tests that check a tool's JSON field by field: each
// value's kind and text, an object's members in the order written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

struct JsonMember;

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    // A number or a literal as written; a string's value, unescaped.
    std::string text;
    std::vector<Json> items;          // an array's
    std::vector<JsonMember> members;  // an object's, in order

    // The value at `path`, member names and array indexes joined by dots
    // ("phyrelayd.chips.0.chip"); null when there is none.
    const Json* at(std::string_view path) const;
    // An object's member names, in order.
    std::vector<std::string> keys() const;
};

struct JsonMember {
    std::string name;
    Json value;
};

inline const Json* Json::at(std::string_view path) const {
    const Json* v = this;
    while (v && !path.empty()) {
        const std::size_t dot = path.find('.');
        const std::string_view step = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        const Json* next = nullptr;
        if (v->kind == Kind::Object) {
            for (const auto& m : v->members)
                if (m.name == step) next = &m.value;
        } else if (v->kind == Kind::Array && !step.empty() &&
                   step.find_first_not_of("0123456789") == std::string_view::npos) {
            const std::size_t i = std::stoul(std::string(step));
            if (i < v->items.size()) next = &v->items[i];
        }
        v = next;
    }
    return v;
}

inline std::vector<std::string> Json::keys() const {
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.name);
    return names;
}

namespace json_detail {

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::optional<Json> document() {
        auto v = value();
        blanks();
        if (!v || at_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void blanks() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    bool take(char c) {
        blanks();
        if (at_ >= s_.size() || s_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool word(std::string_view w) {
        if (s_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    std::optional<Json> value() {
        if (++depth_ > 64) return std::nullopt;
        blanks();
        std::optional<Json> v;
        if (at_ < s_.size()) {
            const char c = s_[at_];
            if (c == '{') v = object();
            else if (c == '[') v = array();
            else if (c == '"') v = string();
            else if (c == '-' || (c >= '0' && c <= '9')) v = number();
            else v = literal();
        }
        --depth_;
        return v;
    }
    std::optional<Json> literal() {
        for (const auto& [w, kind] : {std::pair<std::string_view, Json::Kind>{"true", Json::Kind::Bool},
                                      {"false", Json::Kind::Bool}, {"null", Json::Kind::Null}})
            if (word(w)) return Json{kind, std::string(w), {}, {}};
        return std::nullopt;
    }
    std::optional<Json> number() {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
            return at_ > from;
        };
        if (s_[at_] == '-') ++at_;
        if (at_ < s_.size() && s_[at_] == '0') ++at_;
        else if (!digits()) return std::nullopt;
        if (at_ < s_.size() && s_[at_] == '.' && (++at_, !digits())) return std::nullopt;
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return std::nullopt;
        }
        return Json{Json::Kind::Number, std::string(s_.substr(start, at_ - start)), {}, {}};
    }
    std::optional<std::uint32_t> hex4() {
        if (at_ + 4 > s_.size()) return std::nullopt;
        std::uint32_t u = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[at_++];
            const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            u = u * 16 + static_cast<std::uint32_t>(d);
        }
        return u;
    }
    static void utf8(std::string& out, std::uint32_t u) {
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xc0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3f));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xe0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (u & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (u & 0x3f));
        }
    }
    std::optional<Json> string() {
        ++at_;  // the opening quote
        Json v{Json::Kind::String, {}, {}, {}};
        while (at_ < s_.size() && s_[at_] != '"') {
            const char c = s_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                v.text += c;
                continue;
            }
            if (at_ >= s_.size()) return std::nullopt;
            const char e = s_[at_++];
            static constexpr std::string_view FROM = "\"\\/bfnrt", TO = "\"\\/\b\f\n\r\t";
            if (const auto i = FROM.find(e); i != std::string_view::npos) {
                v.text += TO[i];
                continue;
            }
            if (e != 'u') return std::nullopt;
            auto u = hex4();
            if (!u) return std::nullopt;
            if (*u >= 0xd800 && *u < 0xdc00 && word("\\u")) {
                const auto low = hex4();
                if (!low || *low < 0xdc00 || *low >= 0xe000) return std::nullopt;
                u = 0x10000 + ((*u - 0xd800) << 10) + (*low - 0xdc00);
            }
            utf8(v.text, *u);
        }
        if (at_ >= s_.size()) return std::nullopt;
        ++at_;  // the closing quote
        return v;
    }
    std::optional<Json> array() {
        ++at_;
        Json v{Json::Kind::Array, {}, {}, {}};
        if (take(']')) return v;
        do {
            auto item = value();
            if (!item) return std::nullopt;
            v.items.push_back(std::move(*item));
        } while (take(','));
        if (!take(']')) return std::nullopt;
        return v;
    }
    std::optional<Json> object() {
        ++at_;
        Json v{Json::Kind::Object, {}, {}, {}};
        if (take('}')) return v;
        do {
            blanks();
            if (at_ >= s_.size() || s_[at_] != '"') return std::nullopt;
            auto name = string();
            if (!name || !take(':')) return std::nullopt;
            auto member = value();
            if (!member) return std::nullopt;
            v.members.push_back({std::move(name->text), std::move(*member)});
        } while (take(','));
        if (!take('}')) return std::nullopt;
        return v;
    }

    std::string_view s_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

}  // namespace json_detail

// The one JSON value in `text` (blanks around it allowed); nothing when it
// is not JSON.
inline std::optional<Json> parse_json(std::string_view text) { return json_detail::Reader(text).document(); }

}  // namespace e2e
