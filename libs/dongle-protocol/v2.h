// The dongle's version 2 control protocol: the 63-byte frame of the control collection
// (Output report 0x21, Input report 0x22), the request payloads, and the decoders of
// every reply and event record. Pure: bytes in, records or errors out.
#pragma once

#include "core/utf8.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "dongle-protocol/dongle_id.h"

namespace tamri::dongle_protocol {

inline constexpr std::size_t kControlFrameSize = 63;
inline constexpr std::size_t kControlHeaderSize = 8;
inline constexpr std::size_t kMaxControlPayload = 55;
inline constexpr std::uint8_t kControlOutputReport = 0x21;
inline constexpr std::uint8_t kControlInputReport = 0x22;
inline constexpr std::uint8_t kControlMajor = 2;

namespace frame_kind {
inline constexpr std::uint8_t request = 1;
inline constexpr std::uint8_t response = 2;
inline constexpr std::uint8_t event = 3;
}  // namespace frame_kind

namespace opcode {
inline constexpr std::uint8_t get_info = 0x01;
inline constexpr std::uint8_t status = 0x02;
inline constexpr std::uint8_t status_v3 = 0x03;  // STATUS with payload [0x01]
inline constexpr std::uint8_t get_peer = 0x04;
inline constexpr std::uint8_t get_local_mic_mute = 0x0A;
inline constexpr std::uint8_t set_mode = 0x10;
inline constexpr std::uint8_t start_pairing = 0x11;
inline constexpr std::uint8_t set_local_mic_mute = 0x14;
inline constexpr std::uint8_t status_event = 0x80;
inline constexpr std::uint8_t completion_event = 0x81;
}  // namespace opcode

using ControlReport = std::array<std::uint8_t, kControlFrameSize>;

// A decoded inbound frame (response or event).
struct V2Frame {
  std::vector<std::uint8_t> payload;
  std::uint16_t request_id{0};
  std::uint8_t kind{0};
  std::uint8_t opcode{0};
  std::uint8_t status{0};

  friend bool operator==(const V2Frame&, const V2Frame&) = default;
};

enum class FrameErrorKind : std::uint8_t {
  ZeroRequestId,
  PayloadTooLong,
  Truncated,
  WrongReportId,
  UnsupportedMajor,
  WrongKind,
  BadLength,
};

// A frame the codec refuses; `value` is the variant's number (unused by ZeroRequestId).
struct FrameError {
  FrameErrorKind kind;
  std::size_t value{0};

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Debug and display text alike: the variant name, with its value in parentheses for the
// tuple variants, e.g. "BadLength(56)" or "ZeroRequestId".
std::string to_string(const FrameError& error);

enum class PayloadErrorKind : std::uint8_t { TooShort, BadMagic, UnsupportedMajor, UnsupportedSchema, BadValue };

struct PayloadError {
  PayloadErrorKind kind;
  std::size_t need{0};  // TooShort
  std::size_t got{0};   // TooShort
  std::uint8_t value{0};  // UnsupportedMajor, UnsupportedSchema, BadValue

  friend bool operator==(const PayloadError&, const PayloadError&) = default;
};

// e.g. "TooShort { need: 44, got: 43 }", "BadMagic", "UnsupportedMajor(3)".
std::string to_string(const PayloadError& error);

// Request frame: report 0x21, major 2, kind request, status 0, zero-padded payload.
tl::expected<ControlReport, FrameError> encode_control_frame(std::uint8_t opcode, std::uint16_t request_id,
                                                             std::span<const std::uint8_t> payload);

tl::expected<V2Frame, FrameError> decode_control_frame(std::span<const std::uint8_t> bytes);

// SET_MODE numbers; the status record uses the same ones.
enum class DongleMode : std::uint8_t { Hq = 0, Gaming = 1, Broadcast = 2 };
enum class TransportPolicy : std::uint8_t { Classic = 0x01, Le = 0x02, Auto = 0x03 };
inline constexpr std::uint8_t kTransportNoChange = 0xFF;

std::string_view to_string(DongleMode mode);              // "hq", "gaming", "broadcast"
std::string_view to_string(TransportPolicy policy);       // "classic", "le", "auto"

// [mode, transport]; no policy keeps the dongle's current one (0xFF).
std::array<std::uint8_t, 2> encode_set_mode_payload(DongleMode mode, std::optional<TransportPolicy> transport);
// [0x01, enabled]
std::array<std::uint8_t, 2> encode_set_local_mic_mute_payload(bool enabled);
// The payload of STATUS opcode 0x03.
inline constexpr std::array<std::uint8_t, 1> kStatusV3Payload{0x01};

struct FirmwareVersion {
  std::uint8_t major{0};
  std::uint8_t minor{0};
  std::uint8_t patch{0};

  friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// GET_INFO response payload.
struct DongleInfo {
  std::uint8_t protocol_major{0};
  std::optional<FirmwareVersion> firmware;  // none when the three bytes are all 0xFF
  std::uint8_t variant{0};                  // 1 = the consumer variant
  std::uint8_t channel{0};                  // 1 test, 2 production
  std::uint8_t trust{0};
  std::uint32_t build{0};
  std::uint32_t commands{0};      // bit n: opcode n supported
  std::uint32_t codec_mask{0};    // bit c: codec c supported (1..10)
  std::uint32_t capabilities{0};  // bit 11: local microphone mute

  bool supports_opcode(std::uint8_t op) const { return op < 32 && ((commands >> op) & 1U) != 0; }
  bool has_capability(unsigned bit) const { return bit < 32 && ((capabilities >> bit) & 1U) != 0; }

  friend bool operator==(const DongleInfo&, const DongleInfo&) = default;
};

inline constexpr std::size_t kDongleInfoSize = 44;
inline constexpr std::size_t kDongleStatusSize = 48;
inline constexpr std::size_t kPeerInfoSize = 49;
inline constexpr std::size_t kLocalMicMuteSize = 8;
inline constexpr std::size_t kCompletionSize = 8;
inline constexpr std::size_t kMaxPeerName = 40;

// STATUS response and STATUS event payload. A field counts only when its validity flag
// bit is set; the raw bytes are kept as the dongle sent them.
struct DongleStatus {
  std::uint32_t sequence{0};
  std::uint32_t flags{0};
  std::uint8_t mode{0};                        // flag bit 0
  std::uint8_t transport_policy{0};            // flag bit 0
  std::uint8_t requested_mode{0};              // flag bit 1
  std::uint8_t requested_transport_policy{0};  // flag bit 1
  std::uint8_t connection{0};                  // flag bit 3
  std::uint8_t active_transport{0};            // flag bit 4
  std::uint8_t codec{0};                       // flag bit 5
  std::uint16_t activity{0};
  std::uint32_t radio_rate_hz{0};  // flag bit 7, 0xFFFFFFFF = absent
  std::uint32_t bitrate{0};        // flag bit 8, 0xFFFFFFFF = absent
  std::uint16_t remembered{0};     // flag bit 10, 0xFFFF = absent
  bool command_in_progress{false};
  std::uint16_t in_progress_request_id{0};
  std::uint16_t last_request_id{0};
  std::uint8_t last_opcode{0};
  std::uint8_t last_result{0};
  std::uint8_t last_scope{0};
  std::uint8_t last_reason{0};

  bool flag(unsigned bit) const { return bit < 32 && ((flags >> bit) & 1U) != 0; }
  bool activity_bit(unsigned bit) const { return bit < 16 && ((activity >> bit) & 1U) != 0; }
  std::optional<std::uint32_t> present_radio_rate_hz() const;
  std::optional<std::uint32_t> present_bitrate() const;
  std::optional<std::uint16_t> present_remembered() const;

  friend bool operator==(const DongleStatus&, const DongleStatus&) = default;
};

// GET_PEER response payload.
struct PeerInfo {
  bool connected{false};
  std::uint8_t active_transport{0};   // numbered as the status record's
  std::optional<DongleId> address;    // only with flag bit 1 and not six 0xFF bytes
  std::optional<std::string> name;    // only with flag bit 2; invalid UTF-8 replaced

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// Response payload of GET_LOCAL_MIC_MUTE and SET_LOCAL_MIC_MUTE.
struct LocalMicMute {
  bool enabled{false};
  std::optional<bool> host_hid;     // none: not reported
  bool uac{false};
  std::optional<bool> headset_hfp;  // none: not reported
  bool local_gate{false};
  std::uint8_t paths{0};

  friend bool operator==(const LocalMicMute&, const LocalMicMute&) = default;
};

// "LocalMicMute { enabled: true, host_hid: Some(false), uac: ..., paths: 3 }"
std::string to_debug_string(const LocalMicMute& mute);

// Completion event payload; the frame's request id and status name the command and result.
struct CompletionRecord {
  std::uint8_t opcode{0};
  std::uint8_t reason{0};
  std::uint8_t scope{0};

  friend bool operator==(const CompletionRecord&, const CompletionRecord&) = default;
};

tl::expected<DongleInfo, PayloadError> parse_dongle_info(std::span<const std::uint8_t> payload);
tl::expected<DongleStatus, PayloadError> parse_dongle_status(std::span<const std::uint8_t> payload);
tl::expected<PeerInfo, PayloadError> parse_peer_info(std::span<const std::uint8_t> payload);
tl::expected<LocalMicMute, PayloadError> parse_local_mic_mute(std::span<const std::uint8_t> payload);
tl::expected<CompletionRecord, PayloadError> parse_completion(std::span<const std::uint8_t> payload);

// The codec numbers 1 to 10 whose bit is set, ascending.
std::vector<std::uint8_t> codec_list(std::uint32_t codec_mask);

// Display texts of the record values.
std::string_view codec_name(std::uint8_t codec);                              // 11+: "unknown"
std::string_view channel_name(std::uint8_t channel);                          // "test", "production", "unknown"
std::optional<std::string_view> mode_name(std::uint8_t mode);                 // other values: none
std::optional<std::string_view> transport_policy_name(std::uint8_t policy);  // other values: none
std::string_view connection_name(std::uint8_t connection);                    // other values: "unknown"
std::string_view active_transport_name(std::uint8_t transport);              // other values: "unknown"
std::string_view adaptive_mode_name(std::uint16_t activity);                 // activity bits 14..15

using ::tamri::utf8_lossy;

}  // namespace tamri::dongle_protocol
