// The quoted debug form of a text, as log lines, command failures and crash texts show
// it: in double quotes, `"` and `\` escaped by a backslash, \0 \t \n \r for those
// controls, \u{hex} (lower-case hex digits of the code point) for every other character
// that cannot be printed (controls, format characters such as U+200B and U+00AD, line
// and paragraph separators, spaces other than U+0020, private-use and unassigned code
// points), and every other character as it is. Bytes that are not UTF-8 are kept as
// they are.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tamri {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);
// The same escapes for a text shown bare (a log line's message, a path or an error text
// given for display): no quotes around it, and `"` and `\` as they are, so that a text
// that is already in its debug form reads the same. What it adds cannot end the line or
// reach a terminal as a control sequence.
void append_debug_escaped(std::string& out, std::string_view text);
// An optional text as the logs show it: None, or Some("text") quoted as above.
std::string debug_optional_quoted(const std::optional<std::string>& text);

// A duration as log lines and error texts show it: "5s" and "150ms" for whole seconds and
// milliseconds, "1.5s" for a second or more that is not whole (to the nanosecond), and
// otherwise whole microseconds ("20µs") or nanoseconds ("7ns").
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace tamri
