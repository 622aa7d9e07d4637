// The soundscape manifest reader and its track checks over arbitrary bytes: never a
// crash, and every kept track passes the rules the file names rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "soundscape/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = tamri::soundscape::parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const auto& track : manifest->tracks) {
    if (!tamri::soundscape::valid_track_id(track.id) || track.audio.sha256.size() != 64) std::abort();
    if (track.artwork && track.artwork->sha256.size() != 64) std::abort();
  }
  return 0;
}
