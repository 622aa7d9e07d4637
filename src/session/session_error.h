// The one error of every session operation, and the headset's reasons for rejecting a
// request. Commands turn it into their CommandError (api/command_error.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamri::session {

// The headset's status byte of a GAIA error reply, by its position in this list.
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

// "feature_not_supported", ..., "in_progress", "other".
std::string_view reject_reason_name(RejectReason reason);
// From the error reply's payload: its first byte 0..7 selects the reason; a larger byte
// or an empty payload gives Other.
RejectReason reject_reason_from_payload(std::span<const std::uint8_t> payload);

class SessionError {
 public:
  enum class Kind : std::uint8_t {
    NotConnected,
    SessionNotReady,
    DeviceBusy,  // a firmware update holds the link
    LinkLost,
    LinkUnstable,
    Timeout,
    Rejected,  // carries a RejectReason
    FeatureNotSupported,
    FirmwareUpdateRequired,
    Superseded,  // a queued request replaced by a newer one of its kind
    HandshakeFailed,
    InvalidArgument,  // carries a text
    ProtocolError,    // carries a text
    Internal,         // carries a text
  };

  static SessionError not_connected() { return SessionError(Kind::NotConnected); }
  static SessionError session_not_ready() { return SessionError(Kind::SessionNotReady); }
  static SessionError device_busy() { return SessionError(Kind::DeviceBusy); }
  static SessionError link_lost() { return SessionError(Kind::LinkLost); }
  static SessionError link_unstable() { return SessionError(Kind::LinkUnstable); }
  static SessionError timeout() { return SessionError(Kind::Timeout); }
  static SessionError rejected(RejectReason reason) {
    SessionError e(Kind::Rejected);
    e.reason_ = reason;
    return e;
  }
  static SessionError feature_not_supported() { return SessionError(Kind::FeatureNotSupported); }
  static SessionError firmware_update_required() { return SessionError(Kind::FirmwareUpdateRequired); }
  static SessionError superseded() { return SessionError(Kind::Superseded); }
  static SessionError handshake_failed() { return SessionError(Kind::HandshakeFailed); }
  static SessionError invalid_argument(std::string text) { return SessionError(Kind::InvalidArgument, std::move(text)); }
  static SessionError protocol_error(std::string text) { return SessionError(Kind::ProtocolError, std::move(text)); }
  static SessionError internal(std::string text) { return SessionError(Kind::Internal, std::move(text)); }

  Kind kind() const { return kind_; }
  // Meaningful for Rejected only.
  RejectReason reason() const { return reason_; }
  // Meaningful for InvalidArgument, ProtocolError and Internal only.
  const std::string& text() const { return text_; }

  friend bool operator==(const SessionError&, const SessionError&) = default;

 private:
  explicit SessionError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  RejectReason reason_ = RejectReason::Other;
  std::string text_;
};

// The display text: "no device session", "the device rejected the command (in_progress)",
// "internal error: " + text, ...
std::string fmt_session_error(const SessionError& error);

}  // namespace tamri::session
