// Numbers stored most significant byte first (GAIA and VMU fields, MP4 boxes, firmware
// file heads, the dongle's session values). The caller checks the length before it reads:
// these only put the bytes together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tamri {

inline std::uint16_t read_be16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

inline std::uint32_t read_be24(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | std::uint32_t{b[at + 2]};
}

inline std::uint32_t read_be32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return (std::uint32_t{b[at]} << 24) | read_be24(b, at + 1);
}

inline std::uint64_t read_be64(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return (std::uint64_t{read_be32(b, at)} << 32) | read_be32(b, at + 4);
}

}  // namespace tamri
