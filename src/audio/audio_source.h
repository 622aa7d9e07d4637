// What the output pipeline plays: any source of interleaved 32-bit float frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/expected.h"

namespace tamri::audio {

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Frames per second of what read delivers.
  virtual std::uint32_t sample_rate() const = 0;
  // Samples per frame of what read delivers.
  virtual unsigned channels() const = 0;
  // Fills the whole buffer with interleaved frames, or fails with a text.
  virtual expected<void, std::string> read(std::span<float> buffer) = 0;
};

}  // namespace tamri::audio
