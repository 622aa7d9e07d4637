// Looks at raw JSON text before any parser builds anything: shared by the parse and the
// member readers of this library, not meant for its callers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tamri::json::scan {

// Just past the string that opens at `at`; the text's end when the string never closes.
std::size_t past_string(std::string_view text, std::size_t at);

// A place in the text: its line and column, both from 1.
struct Position {
  std::size_t line;
  std::size_t column;
};

// Where the nesting of arrays and objects first goes past `limit` levels (the bracket
// that opens the level too many); nothing when it never does. The scan follows strings
// only as far as needed to tell brackets in them apart; anything else that is wrong is
// left to the parser.
std::optional<Position> too_deep(std::string_view text, std::size_t limit);

// The refusal of a text that starts with a UTF-8 byte-order mark, when it does.
std::optional<Error> byte_order_mark(std::string_view text);

// The refusal of a text with a NUL byte in it, when it has one. No JSON text holds one
// (a string writes it \u0000), and nlohmann takes it for the end of the text, so that
// whatever follows it would pass unread.
std::optional<Error> nul_byte(std::string_view text);

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the prefix
// means nothing to a reader of our messages.
std::string without_exception_prefix(std::string_view what);

}  // namespace tamri::json::scan
