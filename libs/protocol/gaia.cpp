// GAIA packet helpers: requests, decode error texts, reject reasons.
#include "protocol/gaia.h"

#include <array>

#include <fmt/format.h>

namespace tamri::protocol {

// The payload is taken by value and moved into the packet, so a caller that hands over a temporary
// copies no bytes.
GaiaPacket gaia_request(std::uint16_t word, std::vector<std::uint8_t> payload) {
  return GaiaPacket{kVendorGaia, word, std::move(payload)};
}

// Each case reads just the fields that the matching DecodeError factory fills; the others hold
// zeros or an empty text.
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

// The names are indexed by the enumerator's value, so both lists must keep the same order. A value
// past the end reads as "other".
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
  // A received status byte of 0xFF gives this same result.
  if (payload.empty()) return {RejectReason::Other, 0xFF};
  const std::uint8_t status = payload[0];
  // Statuses 0 to 7 equal the enumerator values, so 5 becomes InvalidParameter; 0x20 becomes Other
  // but keeps 0x20 as its status.
  return {status < 8 ? static_cast<RejectReason>(status) : RejectReason::Other, status};
}

}  // namespace tamri::protocol
