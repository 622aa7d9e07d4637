// Reading and checking soundscape manifests.
#include "soundscape/catalog.h"

#include "core/expected.h"
#include "core/utf8.h"
#include "json/json.h"
#include "json/read.h"
#include "logging/log.h"

namespace tamri::json {

// Turns manifest bytes into a list of usable soundscape tracks and builds the two tracks that come
// with the program. The Reader specialisations map JSON records onto the structs, and
// parse_manifest calls them through json::read before it looks at any value. Each track then goes
// through validate_manifest_track, which shares one set of kept ids across the document. Built-in
// tracks bypass that filter, which refuses their ids.
template <>
struct Reader<soundscape::Asset> {
  static expected<soundscape::Asset, Error> read(const Value& v) {
    soundscape::Asset out;
    TAMRI_TRY(read_record(v, "struct Asset",
                          {field("url", out.url), field("bytes", out.bytes), field("sha256", out.sha256)}));
    return out;
  }
};

template <>
struct Reader<soundscape::ManifestTrack> {
  static expected<soundscape::ManifestTrack, Error> read(const Value& v) {
    soundscape::ManifestTrack out;
    TAMRI_TRY(read_record(v, "struct ManifestTrack",
                          {field("id", out.id), field("title", out.title), field("audio", out.audio),
                           field_or_default("artwork", out.artwork)}));
    return out;
  }
};

template <>
struct Reader<soundscape::Manifest> {
  static expected<soundscape::Manifest, Error> read(const Value& v) {
    soundscape::Manifest out;
    TAMRI_TRY(read_record(v, "struct Manifest", {field("version", out.version), field("tracks", out.tracks)}));
    return out;
  }
};

}  // namespace tamri::json

namespace tamri::soundscape {
namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::soundscape::catalog";
using logging::field;

#ifdef TAMRI_STORAGE_HOST
// Adjacent literals join at compile time, so the macro must be a quoted host without a scheme.
constexpr std::string_view kStorageOrigin = "https://" TAMRI_STORAGE_HOST;
#else
constexpr std::string_view kStorageOrigin = "https://storage.tamri.invalid";
#endif
#ifdef TAMRI_RAIN_AND_THUNDER_SHA256
constexpr std::string_view kRainAndThunderSha256 = TAMRI_RAIN_AND_THUNDER_SHA256;
#else
constexpr std::string_view kRainAndThunderSha256 = "0000000000000000000000000000000000000000000000000000000000000000";
#endif
#ifdef TAMRI_RETHYMNO_SHA256
constexpr std::string_view kRethymnoSha256 = TAMRI_RETHYMNO_SHA256;
#else
constexpr std::string_view kRethymnoSha256 = "0000000000000000000000000000000000000000000000000000000000000000";
#endif

// Upper-case digits are refused because download_asset compares this text with a digest it prints
// in lower case.
bool lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The limit is inclusive and an empty file is refused: with kMaxAudioBytes, 524'288'000 bytes pass
// and one more fails.
bool asset_valid(const Asset& asset, std::uint64_t max_bytes) {
  return asset.url.size() >= 8 && asset.url.compare(0, 8, "https://") == 0 && asset.bytes >= 1 &&
         asset.bytes <= max_bytes && lower_hex_digest(asset.sha256);
}

}  // namespace

// Without "/" or "." an id cannot lead to another folder when it becomes part of a path or URL.
bool valid_track_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// soundscape_artwork reads at most the same kMaxArtworkBytes, so the two limits must move
// together.
bool artwork_asset_valid(const Asset& asset) { return asset_valid(asset, kMaxArtworkBytes); }

TrackVerdict validate_manifest_track(std::set<std::string, std::less<>>& seen, const ManifestTrack& track) {
  // The first failing test gives the reason. Title length counts bytes before trimming, so 101
  // two-byte letters (202 bytes) are too long. Absent artwork is fine.
  const char* why = nullptr;
  if (!valid_track_id(track.id))
    why = "bad id";
  else if (track.id == kRainAndThunderId || track.id == kRethymnoId)
    why = "app track id";
  else if (trim_unicode_whitespace(track.title).empty() || track.title.size() > 200)
    why = "bad title";
  else if (!asset_valid(track.audio, kMaxAudioBytes))
    why = "bad audio";
  else if (track.artwork && !artwork_asset_valid(*track.artwork))
    why = "bad artwork";
  if (why) {
    TLOG_WARN("soundscape manifest: track skipped", logging::display("id", track.id), field("why", why));
    return TrackVerdict::Drop;
  }
  // Ids enter the set only after the other checks, so a bad track does not block a later good one
  // with its id; among good ones the first wins.
  if (!seen.insert(track.id).second) {
    TLOG_WARN("soundscape manifest: duplicate id skipped", field("id", track.id));
    return TrackVerdict::Drop;
  }
  return TrackVerdict::Keep;
}

expected<Manifest, std::string> parse_manifest(std::string_view bytes) {
  auto document = json::parse(bytes);
  if (!document) return unexpected(std::move(document).error().message);
  auto read = json::read<Manifest>(*document);
  // A read error here refuses the whole document, while a track that fails its checks is dropped
  // alone.
  if (!read) return unexpected(std::move(read).error().message);
  if (read->version != 1) return unexpected("manifest version " + std::to_string(read->version));
  Manifest out;
  std::set<std::string, std::less<>> seen;
  // Order is kept, and the track is moved only after validation has copied its id into the set.
  for (auto& track : read->tracks)
    if (validate_manifest_track(seen, track) == TrackVerdict::Keep) out.tracks.push_back(std::move(track));
  return out;
}

// The origin must not end in "/", since the path adds its own. Artwork stays unset, so
// soundscape_artwork answers null for these tracks.
ManifestTrack app_track(std::string_view storage_origin, std::string_view id, std::string_view title,
                        std::string_view audio_sha256, std::uint64_t bytes) {
  ManifestTrack track;
  track.id = std::string(id);
  track.title = std::string(title);
  track.audio.url = std::string(storage_origin) + "/tamri-soundscapes/v1/" + std::string(id) + ".m4a";
  track.audio.bytes = bytes;
  track.audio.sha256 = std::string(audio_sha256);
  return track;
}

// Sizes are exact: a download whose byte count or digest differs fails verification, so both must
// change with the stored file.
std::vector<ManifestTrack> app_tracks(std::string_view storage_origin) {
  return {app_track(storage_origin, kRainAndThunderId, "Rain and Thunder @ Tamri Headquarters", kRainAndThunderSha256,
                    9'550'611),
          app_track(storage_origin, kRethymnoId, "Waves of R\u00e9thymno", kRethymnoSha256, 26'330'729)};
}

// The structs' defaulted operators do the work, so a field added to them counts here too.
bool same_tracks(const std::vector<ManifestTrack>& a, const std::vector<ManifestTrack>& b) { return a == b; }

std::string_view default_storage_origin() { return kStorageOrigin; }

}  // namespace tamri::soundscape
