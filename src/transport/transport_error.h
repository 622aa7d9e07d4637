// The failure of a headset link, over Bluetooth or through a dongle.
#pragma once

#include <cstdint>
#include <string>

#include "dongle/control_error.h"

namespace tamri::transport {

struct TransportError {
  enum class Kind : std::uint8_t { ConnectFailed, DeviceUnreachable, SendFailed, Disconnected, Transport, Refused };

  static TransportError connect_failed(std::string text) { return {Kind::ConnectFailed, std::move(text), {}}; }
  static TransportError device_unreachable(std::string text) { return {Kind::DeviceUnreachable, std::move(text), {}}; }
  static TransportError send_failed(std::string text) { return {Kind::SendFailed, std::move(text), {}}; }
  static TransportError disconnected(std::string text) { return {Kind::Disconnected, std::move(text), {}}; }
  static TransportError transport(std::string text) { return {Kind::Transport, std::move(text), {}}; }
  static TransportError refused(dongle::ControlError error) { return {Kind::Refused, {}, std::move(error)}; }

  Kind kind;
  std::string text;              // every kind but Refused
  dongle::ControlError refusal;  // Refused only

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// "connect failed: " + text, ...; a refusal shows the dongle's detail, never its code:
// "refused: " + detail.
std::string transport_error_text(const TransportError& error);

}  // namespace tamri::transport
