// The PulseAudio host: the server's default sink as the default output device
// (PipeWire desktops serve the same protocol). PULSE_SERVER chooses the server.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "audio/host.h"
#include "core/expected.h"

namespace tamri::audio {

class PulseHost final : public AudioHost {
 public:
  std::unique_ptr<OutputDevice> default_output_device() override;
};

// The default sink's name and properties, or why they cannot be read.
struct SinkDescription {
  std::string name;
  std::map<std::string, std::string> properties;
};
expected<SinkDescription, std::string> describe_default_sink();

}  // namespace tamri::audio
