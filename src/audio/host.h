// The audio output library as the pipeline sees it: the default output device, its
// default configuration, and output streams driven by a device callback. The program
// uses the PulseAudio host; tests drive a manual host's callback themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace tamri::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F64", ...
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Fills `samples` interleaved samples of the stream's format at `buffer`. Runs on the
// host's device thread: it must not block or allocate.
using DataCallback = std::function<void(void* buffer, std::size_t samples)>;
// A stream error: the device went away, or the backend failed.
using ErrorCallback = std::function<void(std::string_view error)>;

class OutputStream {
 public:
  // Destroying a stream stops it; no callback runs afterwards.
  virtual ~OutputStream() = default;
  virtual expected<void, std::string> play() = 0;
  virtual expected<void, std::string> pause() = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  virtual expected<StreamConfig, std::string> default_output_config() = 0;
  // A stream in the configuration's channels, rate and format, paused until play.
  virtual expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                                   DataCallback data,
                                                                                   ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The default output device; "no output device" when there is none, or the host's own
  // reason when it cannot look (the system refused a thread it needs).
  virtual expected<std::unique_ptr<OutputDevice>, std::string> default_output_device() = 0;
};

}  // namespace tamri::audio
