// The GAIA packet as the rest of the program handles it: vendor, command word and
// payload, the layout of the command word, and the errors every GAIA parser returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamri::protocol {

inline constexpr std::uint16_t kVendorGaia = 0x001D;
// The legacy vendor: its only exchange here is the API-version read (0x0300 -> 0x8300).
inline constexpr std::uint16_t kVendorLegacy = 0x000A;
inline constexpr std::uint16_t kLegacyGetApiVersion = 0x0300;
inline constexpr std::uint16_t kLegacyAckBit = 0x8000;

// Feature ids of vendor 0x001D the program knows.
namespace feature {
inline constexpr std::uint8_t kBasic = 0;
inline constexpr std::uint8_t kMusicProcessing = 5;
inline constexpr std::uint8_t kUpgrade = 6;
inline constexpr std::uint8_t kHandsetService = 7;
inline constexpr std::uint8_t kAudioCuration = 8;
inline constexpr std::uint8_t kStatistics = 12;
inline constexpr std::uint8_t kBattery = 13;
inline constexpr std::uint8_t kTamri = 31;
}  // namespace feature

enum class PacketType : std::uint8_t { Command = 0, Notification = 1, Response = 2, Error = 3 };

// word = feature << 9 | type << 7 | id
constexpr std::uint16_t command_word(std::uint8_t feature_id, PacketType type, std::uint8_t id) {
  return static_cast<std::uint16_t>(((feature_id & 0x7F) << 9) | (static_cast<unsigned>(type) << 7) |
                                    (id & 0x7F));
}
constexpr std::uint16_t request_word(std::uint8_t feature_id, std::uint8_t id) {
  return command_word(feature_id, PacketType::Command, id);
}
constexpr std::uint8_t word_feature(std::uint16_t word) { return static_cast<std::uint8_t>(word >> 9); }
constexpr PacketType word_type(std::uint16_t word) { return static_cast<PacketType>((word >> 7) & 0x3); }
constexpr std::uint8_t word_id(std::uint16_t word) { return static_cast<std::uint8_t>(word & 0x7F); }

// Whether a reply word answers a request word: for vendor 0x001D the words agree
// in every bit but the type bits; for a legacy word the reply carries the ack bit.
constexpr bool reply_matches(std::uint16_t vendor, std::uint16_t request, std::uint16_t reply) {
  if (vendor == kVendorGaia) return (request & 0xFE7F) == (reply & 0xFE7F);
  return static_cast<std::uint16_t>(reply & ~kLegacyAckBit) == request;
}

struct GaiaPacket {
  std::uint16_t vendor = kVendorGaia;
  std::uint16_t command = 0;
  std::vector<std::uint8_t> payload;

  bool operator==(const GaiaPacket&) const = default;
};

// A request of vendor 0x001D with the given word and payload (empty by default).
GaiaPacket gaia_request(std::uint16_t word, std::vector<std::uint8_t> payload = {});

// Words whose request payload carries the Auracast broadcast code (join with a code,
// set code). Their payloads never appear in log or debug text.
bool carries_secret(const GaiaPacket& packet);

// Debug text of a packet for log records: vendor, word and the payload in hex, or
// only the payload's length for packets that carry a secret.
std::string packet_debug_text(const GaiaPacket& packet);

struct DecodeError {
  enum class Kind : std::uint8_t { TooShort, BadStartByte, ChecksumMismatch, Malformed };

  Kind kind = Kind::Malformed;
  std::size_t need = 0;       // TooShort
  std::size_t have = 0;       // TooShort
  std::uint8_t byte = 0;      // BadStartByte
  std::uint8_t expected = 0;  // ChecksumMismatch: the XOR computed over the frame
  std::uint8_t got = 0;       // ChecksumMismatch: the checksum byte received
  std::string_view text;      // Malformed: a fixed phrase naming the fault

  static DecodeError too_short(std::size_t need, std::size_t have) {
    return {Kind::TooShort, need, have, 0, 0, 0, {}};
  }
  static DecodeError bad_start_byte(std::uint8_t b) { return {Kind::BadStartByte, 0, 0, b, 0, 0, {}}; }
  static DecodeError checksum_mismatch(std::uint8_t expected, std::uint8_t got) {
    return {Kind::ChecksumMismatch, 0, 0, 0, expected, got, {}};
  }
  static DecodeError malformed(std::string_view text) { return {Kind::Malformed, 0, 0, 0, 0, 0, text}; }

  bool operator==(const DecodeError&) const = default;
};

// "buffer too short: need 5, have 4", "bad start-of-frame byte: 0x05", ...
std::string to_string(const DecodeError& error);

// The reasons of a GAIA error reply, in the device's status-code order.
enum class RejectReason : std::uint8_t {
  FeatureNotSupported,
  CommandNotSupported,
  NotAuthenticated,
  InsufficientResources,
  Authenticating,
  InvalidParameter,
  IncorrectState,
  InProgress,
  Other,
};

std::string_view reject_reason_name(RejectReason reason);

struct RejectStatus {
  RejectReason reason = RejectReason::Other;
  std::uint8_t status = 0xFF;  // the device's status byte, 0xFF when the payload was empty
  bool operator==(const RejectStatus&) const = default;
};

// The reason of an error reply from its first payload byte.
RejectStatus reject_reason_from_status(std::span<const std::uint8_t> payload);

}  // namespace tamri::protocol
