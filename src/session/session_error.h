// The one error of every session operation, its display text and the command code
// and detail it becomes on the page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/gaia.h"

namespace tamri::session {

using protocol::RejectReason;

struct SessionError {
  enum class Kind : std::uint8_t {
    NotConnected,
    SessionNotReady,
    DeviceBusy,
    LinkLost,
    LinkUnstable,
    Timeout,
    Rejected,
    FeatureNotSupported,
    FirmwareUpdateRequired,
    Superseded,
    HandshakeFailed,
    InvalidArgument,
    ProtocolError,
    Internal,
  };

  Kind kind = Kind::Internal;
  RejectReason reason = RejectReason::Other;  // Rejected
  std::string text{};                         // InvalidArgument, ProtocolError, Internal

  static SessionError not_connected() { return {Kind::NotConnected}; }
  static SessionError session_not_ready() { return {Kind::SessionNotReady}; }
  static SessionError device_busy() { return {Kind::DeviceBusy}; }
  static SessionError link_lost() { return {Kind::LinkLost}; }
  static SessionError link_unstable() { return {Kind::LinkUnstable}; }
  static SessionError timeout() { return {Kind::Timeout}; }
  static SessionError rejected(RejectReason reason) { return {Kind::Rejected, reason, {}}; }
  // From a GAIA error reply's payload: its first byte is the device's status code.
  static SessionError rejected_by_payload(std::span<const std::uint8_t> payload) {
    return rejected(protocol::reject_reason_from_status(payload).reason);
  }
  static SessionError feature_not_supported() { return {Kind::FeatureNotSupported}; }
  static SessionError firmware_update_required() { return {Kind::FirmwareUpdateRequired}; }
  static SessionError superseded() { return {Kind::Superseded}; }
  static SessionError handshake_failed() { return {Kind::HandshakeFailed}; }
  static SessionError invalid_argument(std::string text) {
    return {Kind::InvalidArgument, RejectReason::Other, std::move(text)};
  }
  static SessionError protocol_error(std::string text) {
    return {Kind::ProtocolError, RejectReason::Other, std::move(text)};
  }
  static SessionError internal(std::string text) { return {Kind::Internal, RejectReason::Other, std::move(text)}; }

  bool operator==(const SessionError&) const = default;
};

// The display text: "no device session", "the device rejected the command
// (invalid_parameter)", "protocol error: ...".
std::string to_string(const SessionError& error);

// The command code the kind becomes ("not_connected" ... "internal").
std::string_view command_code(const SessionError& error);

// The command detail: the reason's name for Rejected, the carried text for
// InvalidArgument, ProtocolError and Internal, none otherwise.
std::optional<std::string> command_detail(const SessionError& error);

}  // namespace tamri::session
