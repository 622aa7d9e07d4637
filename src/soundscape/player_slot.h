// What the soundscape commands need of the player: its loaded track and a way to stop
// it. The player is started on first use; until one is plugged in, the slot gives a
// player that stays idle. A player that cannot start leaves the slot empty.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/expected.h"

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

// Starts the player: the player, or the reason it could not start (the system refused
// its thread), after which nothing of it runs.
using PlayerFactory = std::function<expected<std::shared_ptr<PlayerControl>, std::string>()>;

}  // namespace tamri::soundscape
