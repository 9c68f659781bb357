// SPDX-License-Identifier: ISC
// One writer for both kinds of output: text for people, JSON for scripts.
#include "output.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "terminal_text.h"

namespace ctl {

Value Value::none(std::string text) { return Value("null", std::move(text)); }
Value Value::flag(bool on, std::string yes, std::string no) {
    return Value(on ? "true" : "false", on ? std::move(yes) : std::move(no));
}
Value Value::number(std::uint64_t n) { return Value(std::to_string(n), std::to_string(n)); }
Value Value::number(std::uint64_t n, std::string text) { return Value(std::to_string(n), std::move(text)); }
Value Value::integer(std::int64_t n) { return Value(std::to_string(n), std::to_string(n)); }
Value Value::string(const std::string& s) { return Value(json_string(s), s); }
Value Value::string(const std::string& s, std::string text) { return Value(json_string(s), std::move(text)); }
Value Value::thousandths(std::uint64_t n, std::string_view unit) {
    const std::string number = thousandths_text(n);
    return Value(number, number + std::string(unit));
}

std::string thousandths_text(std::uint64_t n) {
    const std::string digits = std::to_string(n % 1000);
    return std::to_string(n / 1000) + "." + std::string(3 - digits.size(), '0') + digits;
}

std::string ether_type_text(std::uint16_t type) {
    char text[7];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(type));
    return text;
}

namespace {

// Where a writer's text goes: standard output, or a string when one is given.
class Sink {
public:
    explicit Sink(std::string* into) : into_(into) {}

protected:
    void put(std::string_view s) {
        if (into_) into_->append(s);
        else std::fwrite(s.data(), 1, s.size(), stdout);
    }

private:
    std::string* into_;
};

class TextOutput final : public Output, Sink {
public:
    using Sink::Sink;
    void group(std::string_view, std::string_view label) override {
        line(std::string(label) + ":");
        stack_.push_back({Frame::Group, {}, {}});
    }
    void list(std::string_view, std::string_view label) override {
        line(std::string(label) + ":");
        stack_.push_back({Frame::List, {}, {}});
    }
    void row() override { stack_.push_back({Frame::Row, {}, {}}); }
    void field(std::string_view, std::string_view label, const Value& v) override {
        if (!stack_.empty() && stack_.back().kind == Frame::Row) {
            stack_.back().cells.emplace_back(label, v.text());
        } else if (label.empty()) {
            line(v.text());
        } else {
            std::string text(label);
            text.resize(std::max<std::size_t>(text.size() + 1, LABEL_WIDTH), ' ');
            line(text + v.text());
        }
    }
    void note(std::string_view text) override { line(text); }
    void end() override {
        if (stack_.empty()) return;
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        if (done.kind == Frame::Row && !stack_.empty() && stack_.back().kind == Frame::List) {
            stack_.back().rows.push_back(std::move(done.cells));
        } else if (done.kind == Frame::Row) {
            std::string text;
            for (const auto& [label, value] : done.cells) text += (text.empty() ? "" : "  ") + value;
            line(text);
            std::fflush(stdout);
        } else if (done.kind == Frame::List) {
            table(done.rows);
        }
    }
    void finish() override { std::fflush(stdout); }
    bool json() const override { return false; }

private:
    static constexpr std::size_t LABEL_WIDTH = 16;
    using Cells = std::vector<std::pair<std::string, std::string>>;
    struct Frame {
        enum Kind { Group, List, Row } kind;
        Cells cells;              // a row's labels and values
        std::vector<Cells> rows;  // a list's rows
    };

    void line(std::string_view text) {
        put(std::string(2 * stack_.size(), ' '));
        put(text);
        put("\n");
    }
    // The rows under a header of the first row's labels, in columns.
    void table(const std::vector<Cells>& rows) {
        if (rows.empty()) return;
        std::vector<std::size_t> width;
        for (const auto& [label, value] : rows.front()) width.push_back(label.size());
        for (const auto& r : rows)
            for (std::size_t i = 0; i < r.size() && i < width.size(); ++i)
                width[i] = std::max(width[i], r[i].second.size());
        const auto render = [&](const Cells& r, bool header) {
            std::string text;
            for (std::size_t i = 0; i < r.size() && i < width.size(); ++i) {
                std::string cell = header ? r[i].first : r[i].second;
                if (i + 1 < r.size()) cell.resize(width[i] + 2, ' ');
                text += cell;
            }
            put(std::string(2 * stack_.size() + 2, ' '));
            put(text);
            put("\n");
        };
        render(rows.front(), true);
        for (const auto& r : rows) render(r, false);
    }

    std::vector<Frame> stack_;
};

class JsonOutput final : public Output, Sink {
public:
    using Sink::Sink;
    void group(std::string_view key, std::string_view) override { open(key, '{', '}'); }
    void list(std::string_view key, std::string_view) override { open(key, '[', ']'); }
    void row() override {
        if (stack_.empty()) {
            put("{");
            stack_.push_back({'}', true, true});
        } else {
            open({}, '{', '}');
        }
    }
    void field(std::string_view key, std::string_view, const Value& v) override {
        member(key);
        put(v.json());
    }
    void note(std::string_view) override {}
    void end() override {
        // The document's own object stays open until finish().
        if (stack_.empty() || (stack_.size() == 1 && document_)) return;
        const Frame done = stack_.back();
        stack_.pop_back();
        put(std::string_view(&done.close, 1));
        if (done.record) {
            put("\n");
            std::fflush(stdout);
        }
    }
    void finish() override {
        if (document_) {
            while (!stack_.empty()) {
                put(std::string_view(&stack_.back().close, 1));
                stack_.pop_back();
            }
            put("\n");
            document_ = false;
        }
        std::fflush(stdout);
    }
    bool json() const override { return true; }

private:
    struct Frame {
        char close;
        bool first;
        bool record;  // a row at the top: a line of its own
    };

    // Starts a member of the innermost object or array, the document's
    // object first when there is none.
    void member(std::string_view key) {
        if (stack_.empty()) {
            put("{");
            stack_.push_back({'}', true, false});
            document_ = true;
        }
        Frame& f = stack_.back();
        if (!f.first) put(",");
        f.first = false;
        if (f.close == '}') {
            put(json_string(key));
            put(":");
        }
    }
    void open(std::string_view key, char opening, char closing) {
        member(key);
        put(std::string_view(&opening, 1));
        stack_.push_back({closing, true, false});
    }

    std::vector<Frame> stack_;
    bool document_ = false;
};

}  // namespace

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            const std::size_t n = utf8_length(s.substr(i));
            if (n == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            // C1 controls as escapes too: the same string to a parser, and
            // nothing a terminal acts on when the JSON is looked at there.
            if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
                out += esc;
                i += n;
                continue;
            }
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

std::unique_ptr<Output> Output::create(bool json, std::string* into) {
    if (json) return std::make_unique<JsonOutput>(into);
    return std::make_unique<TextOutput>(into);
}

}  // namespace ctl
