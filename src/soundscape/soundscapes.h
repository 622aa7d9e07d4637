// The managed state of the soundscape subsystem: the catalogue record behind its lock,
// the player slot, and the settings every soundscape operation reads (folders, the
// object-storage origin, network bounds, and how tasks are started).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/events.h"
#include "core/expected.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "soundscape/catalog.h"
#include "soundscape/player_slot.h"

namespace tamri::api {
class App;
}

namespace tamri::soundscape {

struct SoundscapeOptions {
  // "https://" and the object-storage host.
  std::string storage_origin = std::string(default_storage_origin());
  std::chrono::milliseconds connect_timeout{10'000};
  // Bounds of the manifest fetch: the whole exchange and the body's size.
  std::chrono::milliseconds manifest_timeout{60'000};
  std::size_t manifest_max_bytes = 4 * 1024 * 1024;
  // A download fails when no byte arrives for this long.
  std::chrono::milliseconds download_stall_timeout{60'000};
  // Deleting a download: tries per file and the wait between them, and how one try
  // deletes the file (true when it is gone; null: the system's unlink).
  int delete_tries = 10;
  std::chrono::milliseconds delete_retry_wait{50};
  std::function<bool(const std::filesystem::path&)> delete_file;
  // Null: the XDG folders and the process environment.
  std::shared_ptr<const platform::Folders> folders;
  std::shared_ptr<const platform::Environment> environment;
  // Starts a task on the asynchronous runtime; tasks are dropped without one.
  std::function<void(boost::asio::awaitable<void>)> spawn;
};

// The catalogue record; only touched under the catalogue lock.
struct CatalogRecord {
  std::optional<Manifest> manifest;
  std::set<std::string, std::less<>> downloading;
  bool fetched = false;     // a manifest was fetched and parsed during this run
  bool refreshing = false;  // a refresh runs (from its guard to the end of its artwork step)
};

class Soundscapes {
 public:
  explicit Soundscapes(SoundscapeOptions options = {});

  const SoundscapeOptions& options() const { return options_; }
  const platform::Folders& folders() const { return *folders_; }
  const std::shared_ptr<const platform::Environment>& environment() const { return options_.environment; }

  // Runs `fn(record)` under the catalogue lock. A holder that threw leaves the lock
  // free and the record as it was left.
  template <class F>
  decltype(auto) with_catalog(F&& fn) {
    std::lock_guard lock(catalog_mutex_);
    return std::forward<F>(fn)(catalog_);
  }

  // The player, started on first use; concurrent first callers wait for that one start.
  // When it cannot start, the reason, and the next call tries again.
  expected<std::shared_ptr<PlayerControl>, std::string> player();
  // Sets how the player is started; only before its first use.
  void set_player_factory(PlayerFactory factory);

  void spawn(boost::asio::awaitable<void> task) const;

 private:
  SoundscapeOptions options_;
  std::shared_ptr<const platform::Folders> folders_;
  std::mutex catalog_mutex_;
  CatalogRecord catalog_;
  std::mutex player_mutex_;
  PlayerFactory player_factory_;
  std::shared_ptr<PlayerControl> player_;
};

// The catalogue snapshot: the two app tracks, then the loaded manifest's tracks (the
// shipped manifest's while none is loaded).
std::vector<ManifestTrack> catalog_tracks(Soundscapes& state);

// The first track of the snapshot with exactly this id.
std::optional<ManifestTrack> find_track(Soundscapes& state, std::string_view id);

// Sends "soundscape://catalog" with a null payload; a failure is ignored.
void emit_catalog_changed(api::App& app);
void emit_catalog_changed(api::EventEmitter& events);

// The registered state of `app`; null when none is registered.
std::shared_ptr<Soundscapes> soundscapes_of(api::App& app);

}  // namespace tamri::soundscape
