// Test helper: GAIA responses and notifications of the headset's vendor.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "protocol/gaia.h"

namespace tamri::protocol::test {

inline GaiaPacket resp(std::uint8_t feature, std::uint8_t id, std::vector<std::uint8_t> payload = {}) {
  return {kVendorGaia, command_word(feature, PacketType::Response, id), std::move(payload)};
}
inline GaiaPacket note(std::uint8_t feature, std::uint8_t id, std::vector<std::uint8_t> payload = {}) {
  return {kVendorGaia, command_word(feature, PacketType::Notification, id), std::move(payload)};
}

}  // namespace tamri::protocol::test
