// Soundscape set-up, migration of old downloads and the manifest refresh.
#include "soundscape/setup.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "api/app.h"
#include "core/expected.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/durable_file.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"
#include "runtime/blocking.h"
#include "soundscape/download.h"
#include "soundscape/marks.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"

namespace tamri::soundscape {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::soundscape";
using logging::display;
using logging::field;

// The file when it is a regular one of at most `max_bytes` bytes, in a folder of the
// program's own folder `root`.
std::optional<std::string> read_whole_file(const fs::path& path, std::uint64_t max_bytes, const fs::path& root) {
  std::string bytes;
  std::error_code error;
  if (platform::read_whole_file(path, static_cast<std::size_t>(max_bytes), bytes, error, platform::FileOwner::Program,
                                root) != platform::ReadOutcome::Read)
    return std::nullopt;
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Manifest load_manifest(const Soundscapes& state) {
  if (auto folder = soundscapes_dir(state)) {
    const auto max_bytes = state.options().manifest_max_bytes;
    if (auto text = read_whole_file(*folder / "manifest.json", max_bytes, folder->parent_path()))
      if (auto cached = parse_manifest(*text)) return std::move(*cached);
  }
  auto shipped = parse_manifest(shipped_manifest_text());
  if (!shipped) {
    std::fprintf(stderr, "shipped manifest: %s\n", shipped.error().c_str());
    std::abort();
  }
  return std::move(*shipped);
}

void seed_marks(const Soundscapes& state, const Manifest& manifest) {
  // Only where there are no marks yet: marks that could not be looked at are never
  // replaced by the seeds.
  Marks marks;
  for (const auto& track : app_tracks(state.options().storage_origin)) marks.seen.push_back(track.id);
  for (const auto& track : manifest.tracks) marks.seen.push_back(track.id);
  marks.announced = marks.seen;
  if (auto seeded = seed_marks_file(state, marks); !seeded)
    TLOG_WARN("soundscape marks could not be seeded", display("error", seeded.error()));
}

// The fetch step: the parsed manifest and the body text, or an error text.
struct Fetched {
  Manifest manifest;
  std::string text;
};

boost::asio::awaitable<expected<Fetched, std::string>> fetch_manifest(const Soundscapes& state,
                                                                      const std::string& url) {
  auto client = TAMRI_CO_TRY(soundscape_http_client(state, state.options().manifest_timeout));
  platform::HttpsRequest request = platform::https_get(url);
  auto answer = co_await client.fetch(std::move(request), state.options().manifest_max_bytes);
  if (!answer) co_return unexpected(answer.error().message);
  if (!answer->success()) co_return unexpected(platform::status_text(answer->status));
  std::string text = utf8_lossy(answer->body);
  auto manifest = TAMRI_CO_TRY(parse_manifest(text));
  co_return Fetched{std::move(manifest), std::move(text)};
}

}  // namespace

std::string manifest_url(const Soundscapes& state) {
  return state.options().storage_origin + "/tamri-soundscapes/soundscapes-manifest.json";
}

bool folder_is_or_contains(const fs::path& outer, const fs::path& inner) {
  std::error_code ec_outer, ec_inner;
  const fs::path a = fs::weakly_canonical(outer, ec_outer);
  const fs::path b = fs::weakly_canonical(inner, ec_inner);
  const fs::path& o = ec_outer ? outer : a;
  const fs::path& i = ec_inner ? inner : b;
  auto oi = o.begin();
  auto ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) break;  // a trailing separator ends the path
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

void setup_soundscapes(api::App& app) {
  auto state = soundscapes_of(app);
  if (!state) return;
  Manifest manifest = load_manifest(*state);
  seed_marks(*state, manifest);
  state->with_catalog([&](CatalogRecord& record) { record.manifest = manifest; });
  state->spawn(migrate_soundscape_downloads(app.event_sink(), state, std::move(manifest)));
}

std::uint32_t rename_legacy_downloads(const std::vector<ManifestTrack>& tracks, const fs::path& old_dir,
                                      const fs::path& new_dir) {
  // Both folders are the program's own: neither is entered through a link that is not the
  // user's own, and the old one is emptied without following any link inside it.
  const fs::path new_root = new_dir.parent_path().empty() ? new_dir : new_dir.parent_path();
  auto old_folder = platform::open_private_folder(old_dir, old_dir.parent_path(), platform::Make::No);
  std::uint32_t moved = 0;
  for (const auto& track : tracks) {
    if (!old_folder) break;
    const std::string legacy_name = track.id + ".m4a";
    const fs::path legacy = old_dir / legacy_name;
    const fs::path current = track_audio_path(new_dir, track.id, track.audio);
    if (asset_present(current, track.audio) || !asset_present(legacy, track.audio)) continue;
    std::string bytes;
    std::error_code error;
    if (platform::read_whole_file(*old_folder, legacy_name, static_cast<std::size_t>(track.audio.bytes), bytes,
                                  error) != platform::ReadOutcome::Read ||
        sha256_hex(bytes) != track.audio.sha256)
      continue;
    auto new_folder = open_soundscape_folder(new_dir, new_root);
    if (!new_folder) continue;
    if (old_folder->rename(legacy_name, *new_folder, current.filename().string())) {
      ++moved;
      continue;
    }
    // Another volume: write the verified bytes under the current name, flushed first.
    if (write_file_atomic(current, bytes, new_root)) ++moved;
  }
  // The old folder goes, with what is left in it, so that later starts find nothing to
  // move. Where the user's own link stands at its name, the link goes: the folder it leads
  // to is theirs, and it stays with what is left there after the move.
  if (old_dir.has_parent_path())
    if (auto parent = platform::open_private_folder(old_dir.parent_path(), platform::Make::No)) {
      const std::string name = old_dir.filename().string();
      if (platform::users_own_link_at(*parent, name))
        (void)parent->remove(name);
      else
        (void)parent->remove_tree(name);
    }
  return moved;
}

boost::asio::awaitable<void> migrate_soundscape_downloads(std::shared_ptr<api::EventEmitter> events,
                                                          std::shared_ptr<Soundscapes> state, Manifest manifest) {
  auto old_dir = legacy_downloads_dir(*state);
  auto new_dir = soundscapes_dir(*state);
  if (old_dir && new_dir) {
    // The old folder is deleted whole at the end: never when it holds the current one.
    // It is there when it opens as the program's own folders open.
    if (platform::open_private_folder(*old_dir, old_dir->parent_path(), platform::Make::No) &&
        !folder_is_or_contains(*old_dir, *new_dir)) {
      // The values stay in this frame; the pool's call only points at them.
      const auto* tracks = &manifest.tracks;
      const auto* old_path = &*old_dir;
      const auto* new_path = &*new_dir;
      auto move_files = [tracks, old_path, new_path]() -> std::uint32_t {
        try {
          return rename_legacy_downloads(*tracks, *old_path, *new_path);
        } catch (...) {
          return 0;
        }
      };
      // With no worker to be had, nothing is moved, and the refresh still follows.
      auto none_moved = [](std::error_code) -> std::uint32_t { return 0; };
      std::uint32_t moved = co_await runtime::run_blocking(std::move(move_files), none_moved);
      TLOG_INFO("soundscape downloads moved to the cache directory", field("moved", moved));
      if (moved > 0) emit_catalog_changed(*events);
    }
  }
  co_await refresh_manifest(std::move(events), std::move(state));
}

boost::asio::awaitable<void> refresh_manifest(std::shared_ptr<api::EventEmitter> events,
                                              std::shared_ptr<Soundscapes> state) {
  const bool entered = state->with_catalog([](CatalogRecord& record) {
    if (record.refreshing || record.fetched) return false;
    record.refreshing = true;
    return true;
  });
  if (!entered) co_return;
  // Held until the artwork step ends, so that two artwork steps never write the same
  // partial file; cleared however the refresh ends.
  struct Refreshing {
    std::shared_ptr<Soundscapes> state;
    ~Refreshing() {
      state->with_catalog([](CatalogRecord& record) { record.refreshing = false; });
    }
  } refreshing{state};

  const std::string url = manifest_url(*state);
  auto fetched = co_await fetch_manifest(*state, url);

  bool replaced = false;
  state->with_catalog([&](CatalogRecord& record) {
    if (!fetched) {
      TLOG_WARN("soundscape manifest fetch failed", display("error", fetched.error()), field("url", url));
      return;
    }
    record.fetched = true;
    const bool unchanged = record.manifest && record.manifest->version == fetched->manifest.version &&
                           same_tracks(record.manifest->tracks, fetched->manifest.tracks);
    if (unchanged) return;
    if (auto folder = soundscapes_dir(*state)) {
      if (auto written = write_file_atomic(*folder / "manifest.json", fetched->text, folder->parent_path()); !written)
        TLOG_WARN("soundscape manifest not cached", display("error", written.error()));
    }
    TLOG_INFO("soundscape manifest updated", field("tracks", fetched->manifest.tracks.size()));
    record.manifest = std::move(fetched->manifest);
    replaced = true;
  });
  if (replaced) emit_catalog_changed(*events);

  auto folder = soundscapes_dir(*state);
  if (!folder) co_return;
  bool stored = false;
  for (const auto& track : catalog_tracks(*state)) {
    if (!track.artwork) continue;
    const fs::path path = track_artwork_path(*folder, track.id, *track.artwork);
    if (asset_present(path, *track.artwork)) continue;
    Asset artwork = *track.artwork;
    fs::path destination = path;
    std::function<void(std::uint64_t)> no_progress;
    auto downloaded = co_await download_asset(*state, std::move(artwork), std::move(destination), std::move(no_progress));
    if (downloaded) {
      stored = true;
    } else {
      TLOG_WARN("soundscape artwork download failed", field("id", track.id),
                display("error", downloaded.error().detail));
    }
  }
  if (stored) emit_catalog_changed(*events);
}

}  // namespace tamri::soundscape
