// GAIA packet helpers: debug text, secret-carrying words, decode error texts.
#include "protocol/gaia.h"

#include <array>

#include <fmt/format.h>

namespace tamri::protocol {

GaiaPacket gaia_request(std::uint16_t word, std::vector<std::uint8_t> payload) {
  return GaiaPacket{kVendorGaia, word, std::move(payload)};
}

bool carries_secret(const GaiaPacket& packet) {
  if (packet.vendor != kVendorGaia) return false;
  // Requests and their echoes alike: match on feature and id, whatever the type bits.
  const auto key = static_cast<std::uint16_t>(packet.command & 0xFE7F);
  return key == cmd::kBroadcastJoin || key == cmd::kBroadcastCode;
}

std::string packet_debug_text(const GaiaPacket& packet) {
  std::string out = fmt::format("GaiaPacket {{ vendor: 0x{:04x}, command: 0x{:04x}, payload: ", packet.vendor,
                                packet.command);
  if (carries_secret(packet)) {
    out += fmt::format("<{} bytes redacted>", packet.payload.size());
  } else {
    out += '[';
    for (std::size_t i = 0; i < packet.payload.size(); ++i) {
      if (i) out += ' ';
      out += fmt::format("{:02x}", packet.payload[i]);
    }
    out += ']';
  }
  out += " }";
  return out;
}

std::string to_string(const DecodeError& error) {
  switch (error.kind) {
    case DecodeError::Kind::TooShort:
      return fmt::format("buffer too short: need {}, have {}", error.need, error.have);
    case DecodeError::Kind::BadStartByte:
      return fmt::format("bad start-of-frame byte: 0x{:02x}", error.byte);
    case DecodeError::Kind::ChecksumMismatch:
      return fmt::format("checksum mismatch: expected 0x{:02x}, got 0x{:02x}", error.expected, error.got);
    case DecodeError::Kind::Malformed:
      return fmt::format("malformed message: {}", error.text);
  }
  return {};
}

std::string_view reject_reason_name(RejectReason reason) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "feature_not_supported", "command_not_supported", "not_authenticated",
      "insufficient_resources", "authenticating",       "invalid_parameter",
      "incorrect_state",        "in_progress",          "other",
  };
  const auto i = static_cast<std::size_t>(reason);
  return i < kNames.size() ? kNames[i] : kNames.back();
}

RejectStatus reject_reason_from_status(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return {RejectReason::Other, 0xFF};
  const std::uint8_t status = payload[0];
  return {status < 8 ? static_cast<RejectReason>(status) : RejectReason::Other, status};
}

}  // namespace tamri::protocol
