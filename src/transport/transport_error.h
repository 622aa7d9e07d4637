// The error of every headset-link operation (Bluetooth, dongle tunnel, firmware-update
// lease): what went wrong, with the text the page sees as the command error's detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dongle-protocol/control_error.h"

namespace tamri::transport {

struct TransportError {
  enum class Kind : std::uint8_t { ConnectFailed, DeviceUnreachable, SendFailed, Disconnected, Transport, Refused };

  Kind kind = Kind::Transport;
  std::string text;       // every kind but Refused
  dongle_protocol::ControlError refusal;  // Refused only

  static TransportError connect_failed(std::string text) { return {Kind::ConnectFailed, std::move(text), {}}; }
  static TransportError device_unreachable(std::string text) { return {Kind::DeviceUnreachable, std::move(text), {}}; }
  static TransportError send_failed(std::string text) { return {Kind::SendFailed, std::move(text), {}}; }
  static TransportError disconnected(std::string text) { return {Kind::Disconnected, std::move(text), {}}; }
  static TransportError transport(std::string text) { return {Kind::Transport, std::move(text), {}}; }
  static TransportError refused(dongle_protocol::ControlError error) { return {Kind::Refused, {}, std::move(error)}; }

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// The display text: "send failed: " + text and so on; "refused: " + the dongle's detail.
std::string transport_error_text(const TransportError& error);

// The command error code the page gets for this error: "connect_failed",
// "device_unreachable", "send_failed", "link_lost", "transport_error", or the
// refusing ControlError's own code.
std::string transport_error_code_name(const TransportError& error);

}  // namespace tamri::transport
