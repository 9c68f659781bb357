// SPDX-License-Identifier: ISC
// One writer for both kinds of output: the commands say what they report
// once, as named fields in groups, lists and rows, and the writer renders it
// for people (aligned text, tables) or for scripts (JSON).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ctl {

// A field's value in both renderings: its JSON text and what people read.
class Value {
public:
    static Value none(std::string text = "-");
    static Value flag(bool on, std::string yes = "yes", std::string no = "no");
    static Value number(std::uint64_t n);
    static Value number(std::uint64_t n, std::string text);
    // A number that may be below zero.
    static Value integer(std::int64_t n);
    static Value string(const std::string& s);
    static Value string(const std::string& s, std::string text);
    // n thousandths as a decimal number with three places, `unit` behind
    // it for people.
    static Value thousandths(std::uint64_t n, std::string_view unit = {});

    const std::string& json() const { return json_; }
    const std::string& text() const { return text_; }

private:
    Value(std::string json, std::string text) : json_(std::move(json)), text_(std::move(text)) {}
    std::string json_;
    std::string text_;
};

// n thousandths as a decimal number with three places: 1234 is "1.234".
std::string thousandths_text(std::uint64_t n);

// An EtherType as people write it: "0x" and four hex digits.
std::string ether_type_text(std::uint16_t type);

// `s` as a JSON string, quotes included. Bytes that are not UTF-8 become
// U+FFFD, so that the output always parses.
std::string json_string(std::string_view s);

// A document (fields, groups, lists at the top) or a stream of records
// (rows at the top), not both. Each opened group, list or row is closed
// with end(); a record is written out whole at its end.
class Output {
public:
    // Writes to standard output, or appends to `into` when given.
    static std::unique_ptr<Output> create(bool json, std::string* into = nullptr);
    virtual ~Output() = default;

    // JSON: an object under `key`. Text: `label`, then the fields indented.
    virtual void group(std::string_view key, std::string_view label) = 0;
    // JSON: an array under `key`. Text: `label`, then its rows as a table.
    virtual void list(std::string_view key, std::string_view label) = 0;
    // JSON: an object. Text: a table row in a list; at the top, a record
    // on one line, its fields two blanks apart.
    virtual void row() = 0;
    // Text: the label, then the value; the value alone when the label is
    // empty or in a record.
    virtual void field(std::string_view key, std::string_view label, const Value& v) = 0;
    // A sentence for people; JSON leaves it out.
    virtual void note(std::string_view text) = 0;
    virtual void end() = 0;
    // Ends the document. Every output is flushed by the time a record or
    // the document is complete.
    virtual void finish() = 0;
    // Whether this is the JSON writer: for what JSON nests where people
    // read another table.
    virtual bool json() const = 0;
};

}  // namespace ctl
