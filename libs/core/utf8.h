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

inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tamri
