// Test helper: bytes from a hex text such as "21 02 01 10".
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tamri::dongle_protocol::test {

// Characters that are not hex digits are skipped, so spaces may group bytes freely. Digits pair up
// in reading order, and a single digit left at the end adds no byte.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // -1 means no digit is waiting; 0 could not serve, as it is a valid digit.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// `bytes` padded with zeros to `size`.
inline std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::size_t size) {
  // A size below the current length would cut bytes off.
  bytes.resize(size, 0);
  return bytes;
}

// Overwrites four bytes in place, low byte first; b must already reach at + 4.
inline void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_le16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// High byte first, unlike the two helpers above: kOwner is written as 01 02 up to 08.
inline void put_be64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
}

inline std::vector<std::uint8_t> as_vector(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The owner id the tests' sessions are opened with.
inline constexpr std::uint64_t kOwner = 0x0102030405060708ULL;

}  // namespace tamri::dongle_protocol::test
