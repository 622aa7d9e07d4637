// Display texts of link failures.
#include "transport/transport_error.h"

namespace tamri::transport {

std::string transport_error_text(const TransportError& error) {
  using Kind = TransportError::Kind;
  switch (error.kind) {
    case Kind::ConnectFailed:
      return "connect failed: " + error.text;
    case Kind::DeviceUnreachable:
      return "device unreachable: " + error.text;
    case Kind::SendFailed:
      return "send failed: " + error.text;
    case Kind::Disconnected:
      return "disconnected: " + error.text;
    case Kind::Transport:
      return "transport error: " + error.text;
    case Kind::Refused:
      return "refused: " + error.refusal.detail;
  }
  return "transport error: " + error.text;
}

}  // namespace tamri::transport
