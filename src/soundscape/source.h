// The looping track source: an MP4/AAC track played as an endless stereo stream of
// its heard part, wrapping from the loop's last frame to its first with no gap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/audio_source.h"
#include "core/expected.h"
#include "soundscape/loop_info.h"

namespace tamri::soundscape {

// Opens the file and positions it at `start_frame` (counted from the loop's start,
// taken modulo the loop length). The result delivers 2 channels at the track's rate.
expected<std::unique_ptr<audio::AudioSource>, std::string> open_looping_source(const std::filesystem::path& path,
                                                                              const LoopInfo& loop,
                                                                              std::uint64_t start_frame);

}  // namespace tamri::soundscape
