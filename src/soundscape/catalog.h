// The soundscape manifest: its records, its strict reader, the per-track checks every
// manifest passes before use, the two built-in tracks and the shipped manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace tamri::soundscape {

// One downloadable file.
struct Asset {
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct ManifestTrack {
  std::string id;
  std::string title;
  Asset audio;
  std::optional<Asset> artwork;
  friend bool operator==(const ManifestTrack&, const ManifestTrack&) = default;
};

struct Manifest {
  std::uint32_t version = 1;
  std::vector<ManifestTrack> tracks;
};

inline constexpr std::string_view kRainAndThunderId = "rain_and_thunder";
inline constexpr std::string_view kRethymnoId = "rethymno";
inline constexpr std::uint64_t kMaxAudioBytes = 524'288'000;
inline constexpr std::uint64_t kMaxArtworkBytes = 5'242'880;

// 1 to 64 bytes, each "0"-"9", "a"-"z" or "_".
bool valid_track_id(std::string_view id);

// Reads a manifest document, refuses any version but 1, and keeps the tracks that pass
// validate_manifest_track. The error is the reader's text or "manifest version N".
expected<Manifest, std::string> parse_manifest(std::string_view bytes);

enum class TrackVerdict : std::uint8_t { Keep, Drop };
// The per-track filter of parse_manifest; `seen` holds the ids kept so far in one
// document. A dropped track is logged with its reason.
TrackVerdict validate_manifest_track(std::set<std::string, std::less<>>& seen, const ManifestTrack& track);
bool artwork_asset_valid(const Asset& asset);

// A built-in track at "<storage origin>/tamri-soundscapes/v1/<id>.m4a".
ManifestTrack app_track(std::string_view storage_origin, std::string_view id, std::string_view title,
                        std::string_view audio_sha256, std::uint64_t bytes);
// "rain_and_thunder", then "rethymno".
std::vector<ManifestTrack> app_tracks(std::string_view storage_origin);

// Equal length and, index by index, equal id, title, audio and artwork.
bool same_tracks(const std::vector<ManifestTrack>& a, const std::vector<ManifestTrack>& b);

// The manifest built into the program, as its bytes.
std::string_view shipped_manifest_text();

// The storage origin the program was built with: "https://" and the host.
std::string_view default_storage_origin();

}  // namespace tamri::soundscape
