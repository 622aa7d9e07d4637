// The soundscape state and the catalogue snapshot.
#include "soundscape/soundscapes.h"

#include "api/app.h"

namespace tamri::soundscape {

// Holds the soundscape state and serves lookups from it, with separate locks for the catalogue
// record and the player slot. Track lookups copy entries out under the catalogue lock, so callers
// work on a snapshot that later catalogue changes leave alone. The player is built lazily and then
// kept for later callers.
Soundscapes::Soundscapes(SoundscapeOptions options) : options_(std::move(options)) {
  folders_ = options_.folders ? options_.folders : std::make_shared<platform::LinuxFolders>();
  // The process environment is not owned here, hence the deleter that does nothing.
  if (!options_.environment)
    options_.environment = std::shared_ptr<const platform::Environment>(&platform::process_environment(),
                                                                        [](const platform::Environment*) {});
}

expected<std::shared_ptr<PlayerControl>, std::string> Soundscapes::player() {
  std::lock_guard lock(player_mutex_);
  if (!player_) {
    // An error returns before the assignment, leaving the slot empty.
    if (player_factory_) player_ = TAMRI_TRY(player_factory_());
    // Also covers a factory that succeeds with null; the idle player then stays in the slot.
    if (!player_) player_ = std::make_shared<IdlePlayer>();
  }
  return player_;
}

void Soundscapes::set_player_factory(PlayerFactory factory) {
  std::lock_guard lock(player_mutex_);
  player_factory_ = std::move(factory);
}

void Soundscapes::spawn(boost::asio::awaitable<void> task) const {
  if (options_.spawn) options_.spawn(std::move(task));
}

// Must not be called from inside with_catalog: the mutex is not recursive.
std::vector<ManifestTrack> catalog_tracks(Soundscapes& state) {
  std::vector<ManifestTrack> tracks = app_tracks(state.options().storage_origin);
  state.with_catalog([&](CatalogRecord& record) {
    if (record.manifest) {
      tracks.insert(tracks.end(), record.manifest->tracks.begin(), record.manifest->tracks.end());
    } else if (auto shipped = parse_manifest(shipped_manifest_text())) {
      tracks.insert(tracks.end(), shipped->tracks.begin(), shipped->tracks.end());
    }
  });
  return tracks;
}

std::optional<ManifestTrack> find_track(Soundscapes& state, std::string_view id) {
  // Moving out is fine, as the snapshot is this loop's own copy.
  for (auto& track : catalog_tracks(state))
    if (track.id == id) return std::move(track);
  return std::nullopt;
}

void emit_catalog_changed(api::App& app) { emit_catalog_changed(app.events()); }
void emit_catalog_changed(api::EventEmitter& events) { (void)events.emit("soundscape://catalog", "null"); }

std::shared_ptr<Soundscapes> soundscapes_of(api::App& app) { return app.states().get<Soundscapes>(); }

}  // namespace tamri::soundscape
