// The dongle's refusal of a control request: a fixed code ("dongle_busy",
// "dongle_no_headset", "dongle_updating", "dongle_timeout", ...) and a detail text.
#pragma once

#include <string>

namespace tamri::dongle {

struct ControlError {
  std::string code;
  std::string detail;

  friend bool operator==(const ControlError&, const ControlError&) = default;
};

}  // namespace tamri::dongle
