// The error of every dongle HID operation and of the link pumps.
#pragma once

#include <cstdint>
#include <string>

namespace tamri::dongle_hid {

struct LinkError {
  enum class Kind : std::uint8_t { NotFound, Disconnected, Io, Timeout };
  Kind kind = Kind::Disconnected;
  std::string text;  // Io only

  static LinkError not_found() { return {Kind::NotFound, {}}; }
  static LinkError disconnected() { return {Kind::Disconnected, {}}; }
  static LinkError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static LinkError timeout() { return {Kind::Timeout, {}}; }

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

// "NotFound", "Disconnected", "Io(\"text\")", "Timeout"; also the text a ControlError
// carries for a failed link.
std::string link_error_debug(const LinkError& error);

}  // namespace tamri::dongle_hid
