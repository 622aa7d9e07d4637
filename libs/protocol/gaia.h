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

// Command words of the requests this program sends (type 0), by feature.
namespace cmd {
// BASIC
inline constexpr std::uint16_t kGetSupportedFeatures = 0x0001;
inline constexpr std::uint16_t kGetSupportedFeaturesNext = 0x0002;
inline constexpr std::uint16_t kGetSerialNumber = 0x0003;
inline constexpr std::uint16_t kGetVariant = 0x0004;
inline constexpr std::uint16_t kGetApplicationVersion = 0x0005;
inline constexpr std::uint16_t kRegisterNotification = 0x0007;
inline constexpr std::uint16_t kGetTransportInfo = 0x000C;
inline constexpr std::uint16_t kSetTransportParam = 0x000D;
// MUSIC_PROCESSING
inline constexpr std::uint16_t kGetEqState = 0x0A00;
inline constexpr std::uint16_t kGetAvailablePresets = 0x0A01;
inline constexpr std::uint16_t kGetEqSet = 0x0A02;
inline constexpr std::uint16_t kSelectEqSet = 0x0A03;
inline constexpr std::uint16_t kGetUserBandCount = 0x0A04;
inline constexpr std::uint16_t kReadUserBands = 0x0A05;
inline constexpr std::uint16_t kSetUserGains = 0x0A06;
// UPGRADE
inline constexpr std::uint16_t kUpgradeConnect = 0x0C00;
inline constexpr std::uint16_t kUpgradeDisconnect = 0x0C01;
inline constexpr std::uint16_t kUpgradeControl = 0x0C02;
// HANDSET_SERVICE
inline constexpr std::uint16_t kMultipointSet = 0x0E00;
// AUDIO_CURATION
inline constexpr std::uint16_t kAcStateRead = 0x1000;
inline constexpr std::uint16_t kAcStateSet = 0x1001;
inline constexpr std::uint16_t kGetModesCount = 0x1002;
inline constexpr std::uint16_t kGetCurrentMode = 0x1003;
inline constexpr std::uint16_t kAcModeSet = 0x1004;
inline constexpr std::uint16_t kGetLeakthroughGainConfiguration = 0x1011;
inline constexpr std::uint16_t kGetLeakthroughGainStep = 0x1012;
inline constexpr std::uint16_t kLeakthroughStep = 0x1013;
// STATISTICS
inline constexpr std::uint16_t kStatisticsRead = 0x1801;
// BATTERY
inline constexpr std::uint16_t kGetSupportedBatteries = 0x1A00;
inline constexpr std::uint16_t kBatteryLevels = 0x1A01;
// TAMRI
inline constexpr std::uint16_t kPromptVolumeRead = 0x3E00;
inline constexpr std::uint16_t kPromptVolumeSet = 0x3E01;
inline constexpr std::uint16_t kBroadcastScan = 0x3E02;
inline constexpr std::uint16_t kBroadcastScanStop = 0x3E03;
inline constexpr std::uint16_t kBroadcastJoin = 0x3E04;
inline constexpr std::uint16_t kBroadcastCode = 0x3E05;
inline constexpr std::uint16_t kBroadcastLeave = 0x3E06;
inline constexpr std::uint16_t kBroadcastGetState = 0x3E07;
inline constexpr std::uint16_t kBroadcastGetInfo = 0x3E08;
inline constexpr std::uint16_t kResetPairings = 0x3E0B;
inline constexpr std::uint16_t kFactoryReset = 0x3E0C;
inline constexpr std::uint16_t kGetName = 0x3E0D;
inline constexpr std::uint16_t kNamePrefix = 0x3E0E;
}  // namespace cmd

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

// "buffer too short: need 5, have 4", "bad start-of-frame byte: 0x05", "checksum mismatch:
// expected 0xe3, got 0x00", "malformed message: eq state: unknown value"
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
