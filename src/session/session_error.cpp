// Session error texts, codes and details.
#include "session/session_error.h"

#include <array>

namespace tamri::session {

namespace {

// Turns a SessionError into its display text, its command code and an optional detail. One table
// holds text and code per kind; to_string completes the texts that end open with the reject reason
// or the carried text, while command_code uses the table alone.
struct KindTexts {
  std::string_view text;
  std::string_view code;
};

// Rows are found by the numeric value of Kind, so they must keep the enum's order: Timeout is 5
// and finds "timeout". A row left out still compiles and leaves empty texts at the end.
constexpr std::array<KindTexts, 14> kKinds = {{
    {"no device session", "not_connected"},
    {"the device session is not ready", "session_not_ready"},
    {"the device is busy (firmware update in progress)", "device_busy"},
    {"the Bluetooth link was lost", "link_lost"},
    {"the link keeps dropping", "link_unstable"},
    {"the device did not answer in time", "timeout"},
    {"the device rejected the command (", "command_rejected"},
    {"not supported by this headset or firmware", "feature_not_supported"},
    {"the headset firmware must be updated first", "firmware_update_required"},
    {"superseded by a newer value", "superseded"},
    {"the headset did not complete the connection handshake", "handshake_failed"},
    {"invalid argument: ", "invalid_argument"},
    {"protocol error: ", "protocol_error"},
    {"internal error: ", "internal"},
}};

const KindTexts& texts(SessionError::Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A value beyond the table falls back to the last row, so "internal" has to stay last.
  return i < kKinds.size() ? kKinds[i] : kKinds.back();
}

}  // namespace

std::string to_string(const SessionError& e) {
  using K = SessionError::Kind;
  std::string out(texts(e.kind).text);
  switch (e.kind) {
    case K::Rejected:
      out += protocol::reject_reason_name(e.reason);
      // Closes the parenthesis the table's text opens, as in "the device rejected the command
      // (invalid_parameter)".
      out += ')';
      break;
    case K::InvalidArgument:
    case K::ProtocolError:
    case K::Internal:
      out += e.text;
      break;
    default:
      break;
  }
  return out;
}

std::string_view command_code(const SessionError& e) { return texts(e.kind).code; }

std::optional<std::string> command_detail(const SessionError& e) {
  using K = SessionError::Kind;
  switch (e.kind) {
    case K::Rejected:
      return std::string(protocol::reject_reason_name(e.reason));
    case K::InvalidArgument:
    case K::ProtocolError:
    case K::Internal:
      return e.text;
    default:
      return std::nullopt;
  }
}

}  // namespace tamri::session
