// "soundscape_*" commands: the catalogue list and artwork, marks, refresh, storage,
// downloads and their deletion.
#include "soundscape/commands.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <cerrno>

#include <unistd.h>

#include <openssl/evp.h>

#include "api/app.h"
#include "logging/log.h"
#include "platform/durable_file.h"
#include "platform/private_files.h"
#include "runtime/blocking.h"
#include "soundscape/catalog.h"
#include "soundscape/download.h"
#include "soundscape/marks.h"
#include "soundscape/setup.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"

namespace tamri::soundscape {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::soundscape";
using logging::display;

// The state of the app; the commands that take only the app handle use a default one
// when none is registered.
Soundscapes& state_of(api::App& app) {
  if (auto state = soundscapes_of(app)) return *state;
  static Soundscapes fallback;
  return fallback;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

json::OrderedValue list_soundscapes(Soundscapes& state) {
  auto folder = soundscapes_dir(state);
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& track : catalog_tracks(state)) {
    json::OrderedValue entry = json::OrderedValue::object();
    entry["id"] = track.id;
    entry["title"] = track.title;
    entry["bytes"] = track.audio.bytes;
    entry["downloaded"] = folder && asset_present(track_audio_path(*folder, track.id, track.audio), track.audio);
    entry["artwork"] = folder && track.artwork &&
                       asset_present(track_artwork_path(*folder, track.id, *track.artwork), *track.artwork);
    list.push_back(std::move(entry));
  }
  return list;
}

boost::asio::awaitable<json::OrderedValue> soundscape_artwork(Soundscapes& state, std::string id) {
  auto track = find_track(state, id);
  if (!track || !track->artwork) co_return nullptr;
  auto folder = soundscapes_dir(state);
  if (!folder) co_return nullptr;
  const fs::path path = track_artwork_path(*folder, track->id, *track->artwork);
  std::optional<std::string> bytes;
  try {
    // The path stays in this frame.
    // Only a regular file of an artwork's size is read: anything that took its name
    // must neither hold the pool's thread nor fill the memory.
    // The program's own folders begin at the local data folder, which holds the soundscapes.
    const fs::path root = folder->parent_path();
    auto read = [file_path = &path, root = &root]() -> std::optional<std::string> {
      std::string picture;
      std::error_code error;
      if (platform::read_whole_file(*file_path, kMaxArtworkBytes, picture, error, platform::FileOwner::Program,
                                    *root) != platform::ReadOutcome::Read)
        return std::nullopt;
      return picture;
    };
    // With no worker to be had, the picture is unread, as one that cannot be read.
    auto unread = [](std::error_code) -> std::optional<std::string> { return std::nullopt; };
    bytes = co_await runtime::run_blocking(std::move(read), unread);
  } catch (const std::bad_alloc&) {
    co_return nullptr;
  }
  if (!bytes) co_return nullptr;
  co_return "data:image/jpeg;base64," + base64(*bytes);
}

namespace {

// Steps 2 to 6 of "soundscape_delete_downloads": the files, the event, the answer.
expected<void, api::CommandError> delete_downloaded_files(api::EventEmitter& events, const Soundscapes& state) {
  constexpr std::string_view command = "soundscape_delete_downloads";
  auto folder = soundscapes_dir(state);
  if (!folder) return unexpected(api::log_command_failure(command, "soundscape_delete_failed", folder.error()));

  std::optional<std::string> failed;
  // The files are listed and removed through the folder, opened as the program opens its
  // own folders. Where the user's link at its name leads to a folder of theirs, only
  // what the program downloaded there goes (downloaded_audio).
  auto opened = platform::open_private_folder(*folder, folder->parent_path(), platform::Make::No);
  auto audio = opened ? downloaded_audio(*opened)
                      : expected<std::vector<DownloadedAudio>, std::error_code>(unexpected(opened.error()));
  if (!audio) {
    // Only a missing folder means there is nothing to delete.
    if (audio.error() != std::errc::no_such_file_or_directory)
      failed = "cannot list " + folder->string() + ": " + audio.error().message();
  } else {
    for (const auto& file : *audio) {
      const fs::path path = *folder / file.name;
      bool deleted = false;
      for (int attempt = 0; attempt < state.options().delete_tries && !deleted; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(state.options().delete_retry_wait);
        const auto& delete_file = state.options().delete_file;
        if (delete_file) {
          deleted = delete_file(path);
        } else {
          auto removed = opened->discard(path.filename().string());
          deleted = removed || removed.error() == std::errc::no_such_file_or_directory;
        }
      }
      if (!deleted) failed = path.string();
    }
  }
  emit_catalog_changed(events);
  if (!failed) {
    TLOG_INFO("downloaded soundscapes deleted");
    return {};
  }
  TLOG_WARN("soundscape download could not be deleted", display("path", *failed));
  return unexpected(api::log_command_failure(command, "soundscape_delete_failed", *failed));
}

}  // namespace

expected<void, api::CommandError> delete_downloads(api::EventEmitter& events, Soundscapes& state) {
  // A player that cannot start never ran, so no track of it is loaded: the files go all
  // the same.
  if (auto player = state.player(); player && (*player)->loaded_track()) (*player)->stop();
  return delete_downloaded_files(events, state);
}

void register_soundscape_commands(api::Dispatcher& dispatcher) {
  using api::AppContext;
  using api::Arg;
  using api::Runs;
  using api::SharedState;
  using api::State;
  dispatcher.add(
      "soundscape_list", Runs::Sync, [](Soundscapes& state) { return list_soundscapes(state); },
      State<Soundscapes>{"state"});
  dispatcher.add_async(
      "soundscape_artwork",
      [](Soundscapes& state, std::string id) { return soundscape_artwork(state, std::move(id)); },
      State<Soundscapes>{"state"}, Arg<std::string>{"id"});
  dispatcher.add(
      "soundscape_marks", Runs::Sync, [](api::App& app) { return marks_json(read_marks(state_of(app))); },
      AppContext{});
  dispatcher.add(
      "soundscape_mark", Runs::Sync,
      [](api::App& app, std::string kind, std::vector<std::string> ids) {
        return mark_soundscapes(state_of(app), kind, ids);
      },
      AppContext{}, Arg<std::string>{"kind"}, Arg<std::vector<std::string>>{"ids"});
  dispatcher.add(
      "soundscape_refresh", Runs::Sync,
      [](api::App& app) {
        if (auto state = soundscapes_of(app)) state->spawn(refresh_manifest(app.event_sink(), state));
        return json::OrderedValue(nullptr);
      },
      AppContext{});
  dispatcher.add(
      "soundscape_storage", Runs::Sync,
      [](api::App& app) { return json::OrderedValue(measure_soundscape_storage(state_of(app))); }, AppContext{});
  // The download itself goes on as a task of its own; the call answers once it has started.
  dispatcher.add(
      "soundscape_download", Runs::Sync,
      [](api::App& app, std::shared_ptr<Soundscapes> state, std::string id) {
        return start_track_download(app.event_sink(), std::move(state), id);
      },
      AppContext{}, SharedState<Soundscapes>{{"state"}}, Arg<std::string>{"id"});
  dispatcher.add(
      "soundscape_delete_downloads", Runs::Sync,
      [](api::App& app, Soundscapes& state) { return delete_downloads(*app.event_sink(), state); }, AppContext{},
      State<Soundscapes>{"state"});
}

}  // namespace tamri::soundscape
