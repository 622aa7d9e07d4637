// Bounds-free byte readers and writers for the dongle records. Callers check every
// length before they read; these helpers only assemble the numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/byte_order.h"

namespace tamri::dongle_protocol::detail {

// Needs at + 1 < b.size(), since indexing a span is unchecked. The bytes 34 12 (hex) give 0x1234.
inline std::uint16_t read_le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened to 32 unsigned bits before its shift; as a promoted int, a top byte of 0x80
// or more would reach the sign bit.
inline std::uint32_t read_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The word at `at + 4` is the high half, and it must be 64 bits wide before the shift by 32.
inline std::uint64_t read_le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(read_le32(b, at)) | (static_cast<std::uint64_t>(read_le32(b, at + 4)) << 32);
}

// Session, owner and nonce values travel most significant byte first.
using ::tamri::read_be64;

inline void write_le16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// 0x11223344 is stored as 44 33 22 11.
inline void write_le32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void write_le64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The first byte takes shift 56 and the last shift 0, the reverse of write_le64.
inline void write_be64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
}

// An empty span counts as all zero, because no byte contradicts it.
inline bool all_zero(std::span<const std::uint8_t> b) {
  for (auto x : b)
    if (x != 0) return false;
  return true;
}

// True for an empty span whatever `value` is, so the length has to be checked separately.
inline bool all_equal(std::span<const std::uint8_t> b, std::uint8_t value) {
  for (auto x : b)
    if (x != value) return false;
  return true;
}

}  // namespace tamri::dongle_protocol::detail
