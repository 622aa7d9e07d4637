// DongleId text form and the dongle's wire order of Bluetooth addresses.
#include "dongle-protocol/dongle_id.h"

#include "dongle-protocol/wire_bytes.h"

namespace tamri::dongle_protocol {

std::string format_bt_address(const DongleId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(17);
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (i != 0) text.push_back(':');
    text.push_back(kHex[id.bytes[i] >> 4]);
    text.push_back(kHex[id.bytes[i] & 0x0F]);
  }
  return text;
}

WireAddress encode_wire_address(const DongleId& id) {
  const auto& d = id.bytes;
  // The two bytes before the UAP and the three after it are each reversed: 00:1A:7D:DA:71:13 goes
  // out as 1A 00 7D 13 71 DA.
  return {d[1], d[0], d[2], d[5], d[4], d[3]};
}

DongleId wire_address_to_id(std::span<const std::uint8_t, 6> w) {
  // The reordering is its own inverse, so the index order of encode_wire_address also undoes it;
  // the two must change together.
  return DongleId{{w[1], w[0], w[2], w[5], w[4], w[3]}};
}

std::optional<DongleId> decode_wire_address(std::span<const std::uint8_t, 6> wire) {
  if (detail::all_equal(wire, 0xFF)) return std::nullopt;
  return wire_address_to_id(wire);
}

std::optional<DongleId> decode_tunnel_address(std::span<const std::uint8_t, 6> wire) {
  // Zeros are tested here because decode_wire_address would return them as the address
  // 00:00:00:00:00:00.
  if (detail::all_zero(wire)) return std::nullopt;
  return decode_wire_address(wire);
}

}  // namespace tamri::dongle_protocol
