// The state of one device session (its status watch) and the "session://status"
// record that carries it to the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tamri::session {

// The reasons a session ends as Lost.
namespace lost_reason {
inline constexpr std::string_view kLinkUnstable = "link_unstable";
inline constexpr std::string_view kUnresponsive = "unresponsive";
inline constexpr std::string_view kHandshakeFailed = "handshake_failed";
inline constexpr std::string_view kLinkClosed = "link_closed";
inline constexpr std::string_view kWriteFailed = "write_failed";
inline constexpr std::string_view kReconnectFailed = "reconnect_failed";
inline constexpr std::string_view kInternal = "internal";
}  // namespace lost_reason

struct SessionState {
  enum class Kind : std::uint8_t { Connecting, Handshaking, Ready, Leased, Reconnecting, Lost, Closed };

  Kind kind = Kind::Handshaking;  // a new session starts handshaking
  std::string reason{};           // Lost
  bool expected = false;          // Lost: whether the page treats the end as expected

  static SessionState connecting() { return {Kind::Connecting}; }
  static SessionState handshaking() { return {Kind::Handshaking}; }
  static SessionState ready() { return {Kind::Ready}; }
  static SessionState leased() { return {Kind::Leased}; }
  static SessionState reconnecting() { return {Kind::Reconnecting}; }
  static SessionState lost(std::string_view reason, bool expected = false) {
    return {Kind::Lost, std::string(reason), expected};
  }
  static SessionState closed() { return {Kind::Closed}; }

  // Lost and Closed end a session.
  bool is_final() const { return kind == Kind::Lost || kind == Kind::Closed; }

  bool operator==(const SessionState&) const = default;
};

// The JSON "state" text: "connecting" ... "closed".
std::string_view state_text(const SessionState& state);
// The debugging form for log records: Ready, or Lost { reason: "unresponsive", expected: false }.
std::string debug_text(const SessionState& state);

struct SessionStatus {
  std::uint64_t session_id = 0;
  std::string device_id;
  SessionState state;
  bool operator==(const SessionStatus&) const = default;
};

// {"sessionId", "deviceId", "state"[, "reason", "expected"]}
nlohmann::ordered_json session_status_json(const SessionStatus& status);

}  // namespace tamri::session
