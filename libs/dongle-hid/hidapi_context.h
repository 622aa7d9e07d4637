// The raw HID interface over hidapi (hidraw backend). Report descriptors come from the
// HIDIOCGRDESC ioctl on the node, which this hidapi version has no call for.
#pragma once

#include <memory>
#include <string>

#include "core/expected.h"
#include "dongle-hid/raw_hid.h"

namespace tamri::dongle_hid {

// Initialises hidapi (once per process) and answers a context with an empty device
// list; hidapi's error text when it cannot be initialised.
tamri::expected<std::unique_ptr<RawHidContext>, std::string> new_hidapi_context();

}  // namespace tamri::dongle_hid
