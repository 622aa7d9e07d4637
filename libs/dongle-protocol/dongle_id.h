// The 48-bit Bluetooth address that names a dongle (or the headset behind it), its
// text form, and the byte order in which the dongle carries an address on its wire.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tamri::dongle_protocol {

// Six bytes in text order: bytes[0] is the pair the text form prints first.
struct DongleId {
  std::array<std::uint8_t, 6> bytes{};

  friend bool operator==(const DongleId&, const DongleId&) = default;
  friend auto operator<=>(const DongleId&, const DongleId&) = default;
};

// Six upper-case hex pairs joined by ":", e.g. "00:1A:7D:DA:71:13".
std::string format_bt_address(const DongleId& id);

// The address d0:d1:d2:d3:d4:d5 on the dongle's wire: [d1, d0, d2, d5, d4, d3]
// (NAP as a little-endian 16-bit number, UAP, LAP as a little-endian 24-bit number).
using WireAddress = std::array<std::uint8_t, 6>;

WireAddress encode_wire_address(const DongleId& id);

// The plain reordering of six wire bytes, with no "no address" test.
DongleId wire_address_to_id(std::span<const std::uint8_t, 6> wire);

// Control records: six 0xFF bytes mean no address.
std::optional<DongleId> decode_wire_address(std::span<const std::uint8_t, 6> wire);

// Tunnel records: six 0x00 or six 0xFF bytes mean no address.
std::optional<DongleId> decode_tunnel_address(std::span<const std::uint8_t, 6> wire);

}  // namespace tamri::dongle_protocol

template <>
struct std::hash<tamri::dongle_protocol::DongleId> {
  std::size_t operator()(const tamri::dongle_protocol::DongleId& id) const noexcept {
    std::uint64_t v = 0;
    for (auto b : id.bytes) v = (v << 8) | b;
    return std::hash<std::uint64_t>{}(v);
  }
};
