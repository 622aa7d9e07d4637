// The page's player commands: "soundscape_play" checks everything the page must hear
// about before the player thread sees the track; the others only pass a message on.
#include "soundscape/player_commands.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
  using Started = expected<std::shared_ptr<PlayerControl>, std::string>;
  state.set_player_factory([events = std::move(events), options = std::move(options)]() -> Started {
    auto player = Player::start(events, options);
    if (!player) return unexpected("spawn soundscape player: " + player.error().message());
    return std::make_shared<PlayerService>(std::move(*player));
  });
}

expected<Player*, api::CommandError> player_of(Soundscapes& state, std::string_view command) {
  // A player the system gives no thread is the call's failure, not the program's end: the
  // same code as a track that would not play, and a later call tries again.
  auto control = state.player();
  if (!control) return unexpected(api::log_command_failure(command, "soundscape_play_failed", control.error()));
  auto* service = dynamic_cast<PlayerService*>(control->get());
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
  Player* player = TAMRI_TRY(player_of(state, command));
  // The thread opens the track while the call waits a moment: a track that will not play
  // (no output device, the system refusing a thread the output needs) is answered as
  // such, not left to a state that never changes.
  if (player) {
    if (auto played = player->play({id, std::move(path), *loop}); !played)
      return unexpected(api::log_command_failure(command, "soundscape_play_failed", played.error()));
  }
  return {};
}

namespace {

// Pause, resume and seek only pass their message on, whatever the player makes of it.
expected<json::OrderedValue, api::CommandError> send_to_player(Soundscapes& state, std::string_view command,
                                                               PlayerCommand message) {
  Player* player = TAMRI_TRY(player_of(state, command));
  if (player) player->send(std::move(message));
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
      [](Soundscapes& state) { return send_to_player(state, "soundscape_pause", player_command::Pause{}); },
      State<Soundscapes>{"state"});
  dispatcher.add(
      "soundscape_resume", Runs::Sync,
      [](Soundscapes& state) { return send_to_player(state, "soundscape_resume", player_command::Resume{}); },
      State<Soundscapes>{"state"});
  dispatcher.add(
      "soundscape_seek", Runs::Sync,
      [](Soundscapes& state, std::uint64_t position_ms) {
        return send_to_player(state, "soundscape_seek", player_command::Seek{position_ms});
      },
      State<Soundscapes>{"state"}, Arg<std::uint64_t>{"position_ms"});
  dispatcher.add(
      "soundscape_state", Runs::Sync,
      [](Soundscapes& state) -> expected<json::OrderedValue, api::CommandError> {
        Player* player = TAMRI_TRY(player_of(state, "soundscape_state"));
        return player_state_json(player ? player->snapshot() : PlayerState{});
      },
      State<Soundscapes>{"state"});
}

}  // namespace tamri::soundscape
