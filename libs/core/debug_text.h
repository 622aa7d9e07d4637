// The quoted debug form of a text, as log lines, command failures and crash texts show
// it: in double quotes, `"` and `\` escaped by a backslash, \0 \t \n \r for those
// controls, \u{hex} (lower-case hex digits) for any other control byte (below 0x20, and
// 0x7F), and every other byte as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamri {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);
// An optional text as the logs show it: None, or Some("text") quoted as above.
std::string debug_optional_quoted(const std::optional<std::string>& text);

}  // namespace tamri
