// The player's commands ("soundscape_play", "_pause", "_resume", "_seek", "_state")
// and the player service that fills the soundscape state's player slot.
#pragma once

#include <memory>
#include <string>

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
  PlayerService(std::shared_ptr<api::EventEmitter> events, PlayerOptions options)
      : player_(std::move(events), std::move(options)) {}
  std::optional<std::string> loaded_track() const override { return player_.snapshot().id; }
  void stop() override { player_.send(player_command::Stop{}); }
  Player& player() { return player_; }

 private:
  Player player_;
};

// The slot starts a PlayerService on first use; outputs open on the desktop's default
// output unless the options name another host.
void install_player(Soundscapes& state, std::shared_ptr<api::EventEmitter> events, PlayerOptions options = {});

// The player of the state (started now if it was not), or null when the slot holds no
// player thread.
Player* player_of(Soundscapes& state);

// "soundscape_play": everything the page must hear about is checked (the track, its
// file, its loop points) before the player thread is sent the track.
expected<void, api::CommandError> soundscape_play(Soundscapes& state, const std::string& id);

void register_player_commands(api::Dispatcher& dispatcher);

}  // namespace tamri::soundscape
