// What the soundscape commands need of the player: its loaded track and a way to stop
// it. The player is started on first use; until one is plugged in, the slot gives a
// player that stays idle.
#pragma once

#include <optional>
#include <string>

namespace tamri::soundscape {

class PlayerControl {
 public:
  virtual ~PlayerControl() = default;
  // The id of the loaded track (playing or paused), none when idle.
  virtual std::optional<std::string> loaded_track() const = 0;
  // Queues a stop; never waits for the player and ignores a failed send.
  virtual void stop() = 0;
};

class IdlePlayer final : public PlayerControl {
 public:
  std::optional<std::string> loaded_track() const override { return std::nullopt; }
  void stop() override {}
};

}  // namespace tamri::soundscape
