// The page's player commands: "soundscape_play" checks everything the page must hear
// about before the player thread sees the track; the others only pass a message on.
#include "soundscape/player_commands.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "audio/pulse_host.h"
#include "core/expected.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/mutex.h"
#include "soundscape/loop_info.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"

namespace tamri::soundscape {
namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::soundscape";
}  // namespace

void install_player(Soundscapes& state, std::shared_ptr<api::EventEmitter> events, PlayerOptions options) {
  if (!options.host) options.host = std::make_shared<audio::PulseHost>();
  state.set_player_factory([events = std::move(events), options = std::move(options)]() {
    return std::make_shared<PlayerService>(events, options);
  });
}

Player* player_of(Soundscapes& state) {
  auto* service = dynamic_cast<PlayerService*>(state.player().get());
  return service ? &service->player() : nullptr;
}

namespace {

// Steps 1 to 5 of "soundscape_play": the track, its file and its loop points. They read
// the file system (the folder, the file's length, the file's boxes).
expected<PlayRequest, api::CommandError> check_play(Soundscapes& state, const std::string& id) {
  constexpr std::string_view command = "soundscape_play";
  const auto track = find_track(state, id);
  if (!track) return unexpected(api::log_command_failure(command, "invalid_argument", "id: " + id));
  const auto folder = soundscapes_dir(state);
  if (!folder) return unexpected(api::log_command_failure(command, "soundscape_not_downloaded", folder.error()));
  auto path = track_audio_path(*folder, track->id, track->audio);
  if (!asset_present(path, track->audio))
    return unexpected(api::log_command_failure(command, "soundscape_not_downloaded", id));
  const auto loop = read_loop_info(path);
  if (!loop) {
    TLOG_WARN("soundscape has no usable loop", logging::field("id", id), logging::display("error", loop.error()));
    return unexpected(api::log_command_failure(command, "soundscape_play_failed", loop.error()));
  }
  return PlayRequest{id, std::move(path), *loop};
}

void send_to_player(Soundscapes& state, PlayerCommand command) {
  if (Player* player = player_of(state)) player->send(std::move(command));
}

// Pause, resume and seek: after every player command the page sent before (a play whose
// checks are still reading its file among them).
boost::asio::awaitable<json::OrderedValue> send_in_order(std::shared_ptr<Soundscapes> state, PlayerCommand command) {
  auto turn = co_await state->player_order().lock();
  send_to_player(*state, std::move(command));
  co_return nullptr;
}

}  // namespace

boost::asio::awaitable<expected<void, api::CommandError>> soundscape_play(std::shared_ptr<Soundscapes> state,
                                                                         std::string id) {
  auto turn = co_await state->player_order().lock();
  // Reading the file may wait on the disk: on the blocking pool, never on the window's
  // thread.
  TAMRI_CO_TRY(checked, runtime::run_blocking([state, id] { return check_play(*state, id); }));
  send_to_player(*state, player_command::Play{std::move(*checked)});
  co_return expected<void, api::CommandError>{};
}

void register_player_commands(api::Dispatcher& dispatcher) {
  using api::Arg;
  using api::Runs;
  using api::SharedState;
  using api::State;
  dispatcher.add_async(
      "soundscape_play",
      [](std::shared_ptr<Soundscapes> state, std::string id) { return soundscape_play(std::move(state), std::move(id)); },
      SharedState<Soundscapes>{{"state"}}, Arg<std::string>{"id"});
  // Pause, resume and seek run as tasks too, queued behind a play sent before them: the
  // player gets every command in the order the page sent it.
  dispatcher.add_async(
      "soundscape_pause",
      [](std::shared_ptr<Soundscapes> state) { return send_in_order(std::move(state), player_command::Pause{}); },
      SharedState<Soundscapes>{{"state"}});
  dispatcher.add_async(
      "soundscape_resume",
      [](std::shared_ptr<Soundscapes> state) { return send_in_order(std::move(state), player_command::Resume{}); },
      SharedState<Soundscapes>{{"state"}});
  dispatcher.add_async(
      "soundscape_seek",
      [](std::shared_ptr<Soundscapes> state, std::uint64_t position_ms) {
        return send_in_order(std::move(state), player_command::Seek{position_ms});
      },
      SharedState<Soundscapes>{{"state"}}, Arg<std::uint64_t>{"position_ms"});
  dispatcher.add(
      "soundscape_state", Runs::Sync,
      [](Soundscapes& state) -> json::OrderedValue {
        Player* player = player_of(state);
        return player_state_json(player ? player->snapshot() : PlayerState{});
      },
      State<Soundscapes>{"state"});
}

}  // namespace tamri::soundscape
