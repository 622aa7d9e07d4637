// The soundscape player: one long-lived thread that owns the loaded track and its audio
// output, loops it without a gap, and publishes its state for the page. Commands reach
// it through an unbounded queue, so senders (the audio threads among them) never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "api/events.h"
#include "audio/audio_source.h"
#include "audio/host.h"
#include "core/expected.h"
#include "json/json.h"
#include "runtime/thread.h"
#include "soundscape/loop_info.h"

namespace tamri::soundscape {

struct PlayRequest {
  std::string id;
  std::filesystem::path path;
  LoopInfo loop;
};

// How a Play went, for the caller that waits a while for it: success (the track plays, or
// was loaded already), or why the track could not be opened.
class PlayAnswer {
 public:
  void give(expected<void, std::string> outcome);
  // The outcome once given, waiting at most `wait`; none when it was not given by then.
  std::optional<expected<void, std::string>> wait_for(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::optional<expected<void, std::string>> outcome_;
};

namespace player_command {
struct Play {
  PlayRequest request;
  // Given once the thread has handled the request; none when nobody waits.
  std::shared_ptr<PlayAnswer> answer;
};
struct Pause {};
struct Resume {};
struct Seek {
  std::uint64_t position_ms = 0;
};
struct OutputLost {};
struct SourceFailed {};
struct Stop {};
}  // namespace player_command

using PlayerCommand = std::variant<player_command::Play, player_command::Pause, player_command::Resume,
                                   player_command::Seek, player_command::OutputLost, player_command::SourceFailed,
                                   player_command::Stop>;

struct PlayerState {
  std::optional<std::string> id;
  bool playing = false;
  std::uint64_t position_ms = 0;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const PlayerState&, const PlayerState&) = default;
};

// {"id", "playing", "positionMs", "durationMs"}, id null when none is loaded.
json::OrderedValue player_state_json(const PlayerState& state);

// Loop arithmetic, in 128 bits so that no value from a file or the page wraps.
std::uint64_t loop_duration_ms(const LoopInfo& loop);
// The loop frame reached after `played` output frames at `out_rate` from `base`.
std::uint64_t track_frame(std::uint64_t played, std::uint32_t out_rate, std::uint64_t base, const LoopInfo& loop);
// The frame to open for a seek to `position_ms`: the exact frame, or that frame within
// the loop when the exact one does not fit 64 bits.
std::uint64_t seek_target(std::uint64_t position_ms, const LoopInfo& loop);

using SourceOpener = std::function<expected<std::unique_ptr<audio::AudioSource>, std::string>(
    const PlayRequest& request, std::uint64_t start_frame)>;

struct PlayerOptions {
  // The longest wait for a command: the pace of state events while a track plays.
  std::chrono::milliseconds period{500};
  // Where outputs open (the desktop's default output in the program).
  std::shared_ptr<audio::AudioHost> host;
  // How a track's source opens; the looping track source unless a test says otherwise.
  SourceOpener open_source;
  // How long play() waits for the thread to open a track: opening takes a few
  // milliseconds, and a sound server that takes longer leaves the answer to the state.
  std::chrono::milliseconds play_wait{2000};
};

// The player thread and its handle: the command queue and the published state.
class Player {
 public:
  // Starts the thread "soundscape-player", idle; the system's error when it refuses the
  // thread (nothing is left running then).
  static expected<std::unique_ptr<Player>, std::error_code> start(std::shared_ptr<api::EventEmitter> events,
                                                                  PlayerOptions options);
  // Closes the queue, and with it the loaded output, and joins the thread.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Never blocks; dropped once the thread has gone.
  void send(PlayerCommand command);
  // Sends Play and waits, at most the options' play_wait, for the thread to open the
  // track: why it could not, or success (also when it took longer: what becomes of it is
  // then published as the state).
  expected<void, std::string> play(PlayRequest request);
  // The last published state.
  PlayerState snapshot() const;
  // Passes of the thread's loop so far (each ends with a publish): lets a caller wait
  // until a command it sent has been handled.
  std::uint64_t passes() const { return passes_->load(std::memory_order_acquire); }

  class Queue;

 private:
  Player();

  std::shared_ptr<Queue> queue_;
  std::shared_ptr<std::mutex> state_mutex_;
  std::shared_ptr<PlayerState> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> passes_;
  std::chrono::milliseconds play_wait_{0};
  runtime::Thread thread_;
};

}  // namespace tamri::soundscape
