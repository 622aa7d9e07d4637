// ASCII case, byte by byte.
#include "core/ascii.h"

#include <algorithm>

namespace tamri {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because std::equal is given no end for `b` and would read past a
  // shorter one; two empty texts are equal.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tamri
