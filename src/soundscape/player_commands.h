// The player's commands ("soundscape_play", "_pause", "_resume", "_seek", "_state")
// and the player service that fills the soundscape state's player slot.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/command_error.h"
#include "api/dispatcher.h"
#include "api/events.h"
#include "soundscape/player.h"
#include "soundscape/player_slot.h"

namespace tamri::soundscape {

class Soundscapes;

// The player thread behind the slot.
class PlayerService final : public PlayerControl {
 public:
  explicit PlayerService(std::unique_ptr<Player> player) : player_(std::move(player)) {}
  std::optional<std::string> loaded_track() const override { return player_->snapshot().id; }
  void stop() override { player_->send(player_command::Stop{}); }
  Player& player() { return *player_; }

 private:
  std::unique_ptr<Player> player_;
};

// The slot starts a PlayerService on first use; outputs open on the desktop's default
// output unless the options name another host. When the system refuses its thread the
// reason is "spawn soundscape player: " and the system's error text.
void install_player(Soundscapes& state, std::shared_ptr<api::EventEmitter> events, PlayerOptions options = {});

// The player of the state (started now if it was not), null when the slot holds no
// player thread, or the command error of `command` when the player cannot start.
expected<Player*, api::CommandError> player_of(Soundscapes& state, std::string_view command);

// "soundscape_play": everything the page must hear about is checked (the track, its
// file, its loop points) before the player thread is sent the track.
expected<void, api::CommandError> soundscape_play(Soundscapes& state, const std::string& id);

void register_player_commands(api::Dispatcher& dispatcher);

}  // namespace tamri::soundscape
