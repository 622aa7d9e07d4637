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
  expected<std::unique_ptr<OutputDevice>, std::string> default_output_device() override;
};

// The default sink's name and properties, or why they cannot be read.
struct SinkDescription {
  std::string name;
  std::map<std::string, std::string> properties;
};
expected<SinkDescription, std::string> describe_default_sink();

// Quitting: every wait for the sound server ends now and fails ("the program is
// quitting"), and so does every one begun later: a server that has stopped answering
// would otherwise hold each request for the client library's half a minute (the
// player's pause, the default output's query). For good; any thread.
void end_pulse_waits();

}  // namespace tamri::audio
