// Scanning for a three-group dotted version.
#include "session/dotted_version.h"

namespace tamri::session {

namespace {
// Tries each start position from the left and returns the first place where three digit groups
// joined by dots match, as a view into the caller's text, which must outlive the result.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the digit run at `at`.
std::size_t digits_at(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && is_digit(text[at + n])) ++n;
  return n;
}
}  // namespace

std::optional<std::string_view> find_dotted_version(std::string_view text) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::size_t at = start;
    bool matched = true;
    for (int group = 0; group < 3 && matched; ++group) {
      const std::size_t n = digits_at(text, at);
      if (n == 0) {
        matched = false;
        break;
      }
      at += n;
      if (group < 2) {
        if (at >= text.size() || text[at] != '.') {
          matched = false;
          break;
        }
        ++at;
      }
    }
    // Here at stands just past the third group: in "v3.10.2-rc" start is 1 and at is 7, which
    // gives six characters.
    if (matched) return text.substr(start, at - start);
  }
  return std::nullopt;
}

}  // namespace tamri::session
