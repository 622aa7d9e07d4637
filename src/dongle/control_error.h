// The dongle's refusal of a control request, as the control codec defines it.
#pragma once

#include "dongle-protocol/control_error.h"

namespace tamri::dongle {
using dongle_protocol::ControlError;
}  // namespace tamri::dongle
