// Which physical device is behind the desktop's default audio output, as a hardware id
// text: "usb\vid_XXXX&pid_YYYY" for a USB device, "bthenum\" or "bthhfenum\" (headset
// and hands-free profiles) and the 12-digit Bluetooth address for a Bluetooth device,
// and a text with none of these markers for anything else.
#pragma once

#include <map>
#include <string>

#include "core/expected.h"

namespace tamri::audio {

// The id of a sink from its name and properties. Pure.
std::string hardware_id_from_sink(const std::string& sink_name, const std::map<std::string, std::string>& properties);

// Blocking: asks the sound server for its default sink. Fails with no server or no
// default sink.
expected<std::string, std::string> default_output_hardware_id();

}  // namespace tamri::audio
