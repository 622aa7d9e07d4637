// Loop points of a soundscape track: the part of its AAC track that the MP4 edit list
// marks as heard (the encoder's priming and padding lie outside it). The box walk is our
// own and reads only box headers and the "moov" box, never the media data.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"

namespace tamri::soundscape {

struct LoopInfo {
  std::int64_t start = 0;       // decoded frames before the heard part; never negative
  std::uint64_t frames = 0;     // length of the heard part; never 0
  std::uint32_t timescale = 0;  // the track's media timescale (frames per second); never 0
  friend bool operator==(const LoopInfo&, const LoopInfo&) = default;
};

// What the walk learns of one "trak" box.
struct TrackRecord {
  // segment duration (movie timescale), media time (media timescale)
  std::optional<std::pair<std::uint64_t, std::int64_t>> edit;
  std::array<std::uint8_t, 4> handler{};
  std::array<std::uint8_t, 4> sample_entry{};
  std::uint32_t media_timescale = 0;
};

// Containers may nest this deep below the range first walked; a deeper file is refused
// rather than walked with unbounded recursion.
inline constexpr int kMaxBoxNesting = 32;

// Walks one range of boxes, descending into the containers that lead to the track
// headers. Every length is checked against the bytes left before it is read.
expected<void, std::string> walk_mp4_boxes(std::span<const std::uint8_t> bytes, std::uint32_t& movie_timescale,
                                           std::vector<TrackRecord>& tracks, int depth = 0);

// The loop of the first audio track, from the payload of the "moov" box.
expected<LoopInfo, std::string> find_loop_info(std::span<const std::uint8_t> moov_payload);

// Finds the file's top-level "moov" box (at most 16 MiB of it is read) and its loop.
expected<LoopInfo, std::string> read_loop_info(const std::filesystem::path& path);

}  // namespace tamri::soundscape
