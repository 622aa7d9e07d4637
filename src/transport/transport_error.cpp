// Display texts and command codes of link failures.
#include "transport/transport_error.h"

namespace tamri::transport {

// Turns a TransportError into the text for display and the code for the page, each by a switch
// over its kind. For Refused both come from the dongle's ControlError, since text is empty then;
// the other kinds use fixed strings, with text appended for display.
std::string transport_error_text(const TransportError& error) {
  switch (error.kind) {
    case TransportError::Kind::ConnectFailed: return "connect failed: " + error.text;
    case TransportError::Kind::DeviceUnreachable: return "device unreachable: " + error.text;
    case TransportError::Kind::SendFailed: return "send failed: " + error.text;
    case TransportError::Kind::Disconnected: return "disconnected: " + error.text;
    case TransportError::Kind::Transport: return "transport error: " + error.text;
    case TransportError::Kind::Refused: return "refused: " + error.refusal.detail;
  }
  // Reached only if kind holds a value outside the enumerators.
  return "transport error: " + error.text;
}

std::string transport_error_code_name(const TransportError& error) {
  switch (error.kind) {
    case TransportError::Kind::ConnectFailed: return "connect_failed";
    case TransportError::Kind::DeviceUnreachable: return "device_unreachable";
    case TransportError::Kind::SendFailed: return "send_failed";
    // The code differs from the kind's name here, so match on "link_lost".
    case TransportError::Kind::Disconnected: return "link_lost";
    case TransportError::Kind::Transport: return "transport_error";
    case TransportError::Kind::Refused: return std::string(error.refusal.code);
  }
  return "transport_error";
}

}  // namespace tamri::transport
