// Strict JSON reading and ordered writing over nlohmann/json. Every reader of outside
// JSON (page arguments, settings, manifests, stored records) goes through here so that
// they all refuse the same things and report them in the same words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"

namespace tamri::json {

// Parsed values. Objects keep their keys in ascending byte order, so a record reader
// visits members in that order.
using Value = nlohmann::json;
// Written records: members stay in the order in which the writer inserted them, which
// is the order the record defines.
using OrderedValue = nlohmann::ordered_json;

enum class ErrorKind : std::uint8_t {
  Syntax,  // the text is not one well-formed JSON value
  Data,    // well-formed JSON of the wrong shape for what is read
};

struct Error {
  ErrorKind kind = ErrorKind::Data;
  std::string message;
};

// Parses one JSON text. Refuses what nlohmann would let through silently: a leading
// UTF-8 byte-order mark and a key repeated in one object ("duplicate field `k`").
// Anything but white space after the value is refused too, and so is a text whose
// arrays and objects nest more than 127 deep ("recursion limit exceeded ...").
expected<Value, Error> parse(std::string_view text);

// One member of an object as it was written: its key and its value as compact JSON
// text, in which objects keep their members in order and a repeated key stays repeated.
struct Member {
  std::string key;
  std::string text;
};

// The members of one JSON object text, in the order written (a repeated key gives two
// entries). A streaming parse that stops as soon as the nesting passes `max_depth`
// levels (the object itself is level 1), so nothing walks a value before its depth is
// known. A text that is not one object fails ("invalid type: expected a map" for any
// other JSON value).
expected<std::vector<Member>, Error> read_members(std::string_view text, std::size_t max_depth = 128);

// A call's arguments as a page sends them: one JSON text, mostly an object of named
// arguments. A key given twice at the top keeps its last value; an argument whose value
// repeats a key inside it, at any depth, is left out of `value` and listed in `refused`
// with the reader's message ("duplicate field `k`"). Text that is not JSON reads as null.
struct Arguments {
  Value value;
  std::vector<std::pair<std::string, std::string>> refused;  // key, message

  // The message of the argument `key` when it was refused, none otherwise.
  std::optional<std::string_view> refusal(std::string_view key) const;
};
Arguments read_arguments(std::string_view text);

// Whether `text` is one JSON value (blanks around it allowed) as `parse` reads JSON:
// strings of well-formed UTF-8 without control characters or lone surrogates, numbers
// that a double holds, no byte-order mark, and arrays and objects nested at most
// `max_depth` levels. Repeated keys are not looked for. One pass; nothing is built.
bool well_formed(std::string_view text, std::size_t max_depth = SIZE_MAX);

// The text of a JSON string literal that has been checked (well_formed, or a walk over
// its text): the quotes taken off and the escapes read.
std::string string_text(std::string_view quoted);

// The same reading as read_members (one object, every member in the order written, the
// same refusals and depth bound), but without writing any value out again: each member
// is shown to the visitor as the walk reads it, its key as text and its value as the
// slice of `text` that holds it. The walk may still refuse the text after members have
// been shown; the visitor's findings count only on success.
class MemberVisitor {
 public:
  virtual void member(std::string_view key, std::string_view value) = 0;

 protected:
  ~MemberVisitor() = default;
};
expected<void, Error> for_each_member(std::string_view text, std::size_t max_depth, MemberVisitor& visitor);

// Compact text ({"a":1}); invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
std::string dump(const Value& value);
std::string dump(const OrderedValue& value);
// Pretty text with an indent of two blanks, lines joined by "\n", no final line feed.
std::string dump_pretty(const Value& value);
std::string dump_pretty(const OrderedValue& value);

// The value as it appears in a mismatch message, in the reader's vocabulary:
// "boolean `true`", "integer `-3`", "floating point `1.5`", "string \"x\"", "null",
// "sequence", "map".
std::string describe_unexpected(const Value& value);

// The standard mismatch messages.
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error custom_error(std::string message);

}  // namespace tamri::json
