/*
 * Finds trouble in raw JSON text without building any value, and trims parser messages for
 * display. The functions share no state and work on a view of the text. The nesting scan jumps
 * over strings with the string skipper, so brackets inside them never count.
 */
#include "json/scan.h"

#include <algorithm>

namespace tamri::json::scan {

std::size_t past_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at)
    if (text[at] == '\\') ++at;  // the escaped character cannot end the string
  // A trailing backslash can push `at` beyond the end, so the result is clamped to the text's
  // size.
  return std::min(at + 1, text.size());
}

std::optional<Position> too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    switch (text[at]) {
      case '"':
        // One back from the end of the string, because the loop's own ++at makes up the last step.
        at = past_string(text, at) - 1;
        break;
      case '\n':
        ++line;
        line_start = at + 1;
        break;
      case '[':
      case '{':
        if (++depth > limit) return Position{line, at - line_start + 1};
        break;
      case ']':
      case '}':
        // A stray closing bracket at depth 0 is ignored, as the unsigned count would wrap.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::optional<Error> byte_order_mark(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return Error{ErrorKind::Syntax, "unexpected byte-order mark at line 1 column 1"};
  return std::nullopt;
}

std::optional<Error> nul_byte(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = at - (before.rfind('\n') + 1);  // npos + 1 is 0: the first line
  return Error{ErrorKind::Syntax, "unexpected NUL byte at line " + std::to_string(line) + " column " +
                                      std::to_string(column + 1)};
}

std::string without_exception_prefix(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    // Without a closing "] " the text is kept whole.
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace tamri::json::scan
