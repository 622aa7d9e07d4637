// Display texts of session errors and rejection reasons.
#include "session/session_error.h"

#include <array>

namespace tamri::session {

namespace {
constexpr std::array<std::string_view, 9> kReasonNames = {
    "feature_not_supported", "command_not_supported", "not_authenticated", "insufficient_resources",
    "authenticating",        "invalid_parameter",     "incorrect_state",   "in_progress",
    "other",
};
}  // namespace

std::string_view reject_reason_name(RejectReason reason) { return kReasonNames.at(static_cast<std::size_t>(reason)); }

RejectReason reject_reason_from_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload[0] > static_cast<std::uint8_t>(RejectReason::InProgress)) return RejectReason::Other;
  return static_cast<RejectReason>(payload[0]);
}

std::string fmt_session_error(const SessionError& error) {
  using Kind = SessionError::Kind;
  switch (error.kind()) {
    case Kind::NotConnected:
      return "no device session";
    case Kind::SessionNotReady:
      return "the device session is not ready";
    case Kind::DeviceBusy:
      return "the device is busy (firmware update in progress)";
    case Kind::LinkLost:
      return "the Bluetooth link was lost";
    case Kind::LinkUnstable:
      return "the link keeps dropping";
    case Kind::Timeout:
      return "the device did not answer in time";
    case Kind::Rejected:
      return "the device rejected the command (" + std::string(reject_reason_name(error.reason())) + ")";
    case Kind::FeatureNotSupported:
      return "not supported by this headset or firmware";
    case Kind::FirmwareUpdateRequired:
      return "the headset firmware must be updated first";
    case Kind::Superseded:
      return "superseded by a newer value";
    case Kind::HandshakeFailed:
      return "the headset did not complete the connection handshake";
    case Kind::InvalidArgument:
      return "invalid argument: " + error.text();
    case Kind::ProtocolError:
      return "protocol error: " + error.text();
    case Kind::Internal:
      return "internal error: " + error.text();
  }
  return "internal error: " + error.text();
}

}  // namespace tamri::session
