// Byte helpers of the simulated peers: numbers in and out of byte vectors, both orders.
// The peers write and read their wire formats with these alone, never with the
// program's codecs, so that a misreading on either side shows as a refusal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamri::sim::wire {

using Bytes = std::vector<std::uint8_t>;

inline std::uint64_t get_le(std::span<const std::uint8_t> in, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
  return v;
}
inline std::uint64_t get_be(std::span<const std::uint8_t> in, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in[at + i];
  return v;
}
inline std::uint16_t le16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(get_le(in, at, 2));
}
inline std::uint32_t le32(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint32_t>(get_le(in, at, 4));
}
inline std::uint16_t be16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(get_be(in, at, 2));
}
inline std::uint32_t be32(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint32_t>(get_be(in, at, 4));
}
inline std::uint64_t be64(std::span<const std::uint8_t> in, std::size_t at) { return get_be(in, at, 8); }

inline void put_le(Bytes& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put_be(Bytes& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

inline bool all_of(std::span<const std::uint8_t> in, std::size_t from, std::size_t to, std::uint8_t value) {
  for (std::size_t i = from; i < to && i < in.size(); ++i)
    if (in[i] != value) return false;
  return true;
}
inline bool zero(std::span<const std::uint8_t> in, std::size_t from, std::size_t to) { return all_of(in, from, to, 0); }

// A Bluetooth address written d0:d1:d2:d3:d4:d5 travels in the dongle's records as
// d1 d0 d2 d5 d4 d3.
inline void put_dongle_address(Bytes& out, std::size_t at, const std::array<std::uint8_t, 6>& d) {
  const std::uint8_t order[6] = {d[1], d[0], d[2], d[5], d[4], d[3]};
  for (std::size_t i = 0; i < 6; ++i) out[at + i] = order[i];
}

}  // namespace tamri::sim::wire
