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

expected<void, api::CommandError> soundscape_play(Soundscapes& state, const std::string& id) {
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
  if (Player* player = player_of(state)) player->send(player_command::Play{{id, std::move(path), *loop}});
  return {};
}

namespace {

// Pause, resume and seek only pass their message on, whatever the player makes of it.
json::OrderedValue send_to_player(Soundscapes& state, PlayerCommand command) {
  if (Player* player = player_of(state)) player->send(std::move(command));
  return nullptr;
}

}  // namespace

void register_player_commands(api::Dispatcher& dispatcher) {
  using api::Arg;
  using api::Runs;
  using api::State;
  dispatcher.add("soundscape_play", Runs::Sync, soundscape_play, State<Soundscapes>{"state"}, Arg<std::string>{"id"});
  dispatcher.add(
      "soundscape_pause", Runs::Sync,
      [](Soundscapes& state) { return send_to_player(state, player_command::Pause{}); }, State<Soundscapes>{"state"});
  dispatcher.add(
      "soundscape_resume", Runs::Sync,
      [](Soundscapes& state) { return send_to_player(state, player_command::Resume{}); }, State<Soundscapes>{"state"});
  dispatcher.add(
      "soundscape_seek", Runs::Sync,
      [](Soundscapes& state, std::uint64_t position_ms) { return send_to_player(state, player_command::Seek{position_ms}); },
      State<Soundscapes>{"state"}, Arg<std::uint64_t>{"position_ms"});
  dispatcher.add(
      "soundscape_state", Runs::Sync,
      [](Soundscapes& state) -> json::OrderedValue {
        Player* player = player_of(state);
        return player_state_json(player ? player->snapshot() : PlayerState{});
      },
      State<Soundscapes>{"state"});
}

}  // namespace tamri::soundscape
