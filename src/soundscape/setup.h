// Bringing the catalogue up at start (cached or shipped manifest, first-run marks, the
// one-time move of old downloads) and keeping it current (the manifest refresh with
// its artwork step).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/events.h"
#include "soundscape/catalog.h"

namespace tamri::api {
class App;
}

namespace tamri::soundscape {

class Soundscapes;

// Once, from the set-up hook. Never fails; a shipped manifest that does not parse is a
// build defect and stops the program. `app` must live for the run.
void setup_soundscapes(api::App& app);

// "https://<storage host>/tamri-soundscapes/soundscapes-manifest.json"
std::string manifest_url(const Soundscapes& state);

// At most one fetch per run succeeds; later calls end at once. Like every task that
// outlives the call starting it, it owns what it uses (the application may go first).
boost::asio::awaitable<void> refresh_manifest(std::shared_ptr<api::EventEmitter> events,
                                              std::shared_ptr<Soundscapes> state);

// Moves verified old downloads into the soundscapes folder, deletes the old folder,
// then refreshes the manifest.
boost::asio::awaitable<void> migrate_soundscape_downloads(std::shared_ptr<api::EventEmitter> events,
                                                          std::shared_ptr<Soundscapes> state, Manifest manifest);

// Blocking: the legacy files (<id>.m4a) whose digest matches their track, moved (or
// copied) to their current names; the old folder is deleted afterwards. The count moved.
std::uint32_t rename_legacy_downloads(const std::vector<ManifestTrack>& tracks, const std::filesystem::path& old_dir,
                                      const std::filesystem::path& new_dir);

// True when `outer` is `inner` or one of its ancestors, as the file system resolves them.
bool folder_is_or_contains(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace tamri::soundscape
