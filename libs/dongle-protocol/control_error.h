// The one error record of the dongle control protocol, and the tables that turn a
// dongle's refusal (result and reason bytes) into its fixed codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamri::dongle_protocol {

// `code` always points at static text (one of the constants below or another fixed
// literal such as "dongle_control_unavailable"); `detail` says what exactly failed.
struct ControlError {
  std::string_view code;
  std::string detail;

  friend bool operator==(const ControlError&, const ControlError&) = default;
};

namespace control_code {
inline constexpr std::string_view dongle_busy = "dongle_busy";
inline constexpr std::string_view dongle_no_headset = "dongle_no_headset";
inline constexpr std::string_view dongle_headset_unsupported = "dongle_headset_unsupported";
inline constexpr std::string_view dongle_broadcast_active = "dongle_broadcast_active";
inline constexpr std::string_view dongle_updating = "dongle_updating";
inline constexpr std::string_view dongle_transport_fixed = "dongle_transport_fixed";
inline constexpr std::string_view dongle_superseded = "dongle_superseded";
inline constexpr std::string_view dongle_timeout = "dongle_timeout";
inline constexpr std::string_view dongle_unsupported = "dongle_unsupported";
inline constexpr std::string_view dongle_not_ready = "dongle_not_ready";
inline constexpr std::string_view dongle_rejected = "dongle_rejected";
inline constexpr std::string_view dongle_mic_active = "dongle_mic_active";
inline constexpr std::string_view dongle_call_active = "dongle_call_active";
inline constexpr std::string_view dongle_refused = "dongle_refused";
inline constexpr std::string_view dongle_link_lost = "dongle_link_lost";
inline constexpr std::string_view dongle_protocol = "dongle_protocol";
}  // namespace control_code

// `ControlError { code: "dongle_busy", detail: "..." }`
std::string to_debug_string(const ControlError& error);

// A number inside a detail text: "0x" and exactly two lower-case hex digits ("0x0a").
std::string hex_byte(std::uint8_t value);

// "opcode 0x10 result 0x13 reason 0x06"
std::string status_detail(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason);

// What the refusal tables read of the session's last STATUS record. Present only when
// the session knows both its GET_INFO record and a STATUS record.
struct StatusActivity {
  std::uint32_t flags{0};
  std::uint16_t activity{0};

  bool call_active() const;  // flags bit 11 and activity bit 2 or 12
  bool mic_in_use() const;   // flags bit 13 and activity bit 11
};

// The USB microphone is in use and no call is active.
bool microphone_flag(const std::optional<StatusActivity>& status);

// Refusal of a response (status not accepted by the caller). `reason` is the first
// payload byte, 0 for an empty payload.
ControlError control_error_code(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason,
                                const std::optional<StatusActivity>& status);

// Failed completion of SET_MODE or START_PAIRING.
ControlError completion_error_code(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason,
                                   bool microphone);

}  // namespace tamri::dongle_protocol
