// Text from outside (device names, file identifiers, log files) turned into valid
// UTF-8: each maximal ill-formed subsequence becomes one U+FFFD, as the Unicode
// standard recommends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamri {

std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Trims White_Space code points from both ends of UTF-8 text; bytes that are not
// valid UTF-8 count as non-space.
std::string_view trim_unicode_whitespace(std::string_view utf8);

inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tamri
