// A dongle's (or a headset's) 48-bit Bluetooth address; its text form is six upper-case
// hex pairs joined by ":", the first pair being the first address byte.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace tamri::dongle {

struct DongleId {
  // The first address byte in bits 47..40, the last in bits 7..0.
  std::uint64_t bits = 0;

  static DongleId from_bytes(const std::array<std::uint8_t, 6>& bytes);
  std::array<std::uint8_t, 6> bytes() const;

  friend auto operator<=>(const DongleId&, const DongleId&) = default;
};

// "AA:BB:0C:DD:EE:0F".
std::string format_bt_address(DongleId id);

}  // namespace tamri::dongle
