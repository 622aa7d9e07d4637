// Bluetooth address values and their text form.
#include "dongle/dongle_id.h"

#include <fmt/format.h>

namespace tamri::dongle {

// The first byte ends up most significant: 01 02 03 04 05 06 becomes 0x010203040506, with the top
// 16 bits zero.
DongleId DongleId::from_bytes(const std::array<std::uint8_t, 6>& bytes) {
  std::uint64_t bits = 0;
  for (auto b : bytes) bits = (bits << 8) | b;
  return DongleId{bits};
}

std::array<std::uint8_t, 6> DongleId::bytes() const {
  std::array<std::uint8_t, 6> out{};
  // Undoes from_bytes: i = 0 shifts by 40, i = 5 by 0.
  for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * (5 - i)));
  return out;
}

std::string format_bt_address(DongleId id) {
  const auto b = id.bytes();
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace tamri::dongle
