// The player thread: a state machine over Idle, Playing and Paused, one command at a
// time, publishing after every command and after every quiet period.
#include "soundscape/player.h"

#include <algorithm>
#include <system_error>

#include "audio/pipeline.h"
#include "logging/log.h"
#include "runtime/thread.h"
#include "soundscape/source.h"

namespace tamri::soundscape {

using logging::field;
using u128 = unsigned __int128;

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::soundscape::player";
// The loaded output's ring holds this much device audio.
constexpr auto kOutputBuffer = std::chrono::nanoseconds(500'000'000);

// Clamps instead of truncating: a plain cast of 2^64 + 5 would give 5, while this gives
// UINT64_MAX.
std::uint64_t saturate(u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v); }
}  // namespace

json::OrderedValue player_state_json(const PlayerState& state) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = state.id ? json::OrderedValue(*state.id) : json::OrderedValue(nullptr);
  out["playing"] = state.playing;
  out["positionMs"] = state.position_ms;
  out["durationMs"] = state.duration_ms;
  return out;
}

std::uint64_t loop_duration_ms(const LoopInfo& loop) {
  // A timescale of 0 counts as 1, so the division below is defined for any loop.
  const u128 ts = std::max<std::uint32_t>(loop.timescale, 1);
  // Adding half the timescale rounds to the nearest millisecond: 2 frames at timescale 3 give
  // (2000 + 1) / 3 = 667, where plain division would give 666.
  return saturate((u128{loop.frames} * 1000 + ts / 2) / ts);
}

std::uint64_t track_frame(std::uint64_t played, std::uint32_t out_rate, std::uint64_t base, const LoopInfo& loop) {
  // Output frames are first converted to the track's timescale, then offset by the frame the
  // output was opened at. For 96000 frames played at 48000 Hz, timescale 44100 and base 1000, that
  // is 88200 + 1000 = 89200; in a loop of 50000 frames the result is 39200.
  const u128 at = u128{played} * loop.timescale / std::max<std::uint32_t>(out_rate, 1) + base;
  return static_cast<std::uint64_t>(at % std::max<std::uint64_t>(loop.frames, 1));
}

std::uint64_t seek_target(std::uint64_t position_ms, const LoopInfo& loop) {
  const u128 frame = u128{position_ms} * loop.timescale / 1000;
  // A frame past the loop's end is returned as it is, so a source opener must accept start frames
  // beyond the loop. Positions shown to the page still stay inside it, because track_frame takes
  // the remainder.
  if (frame <= UINT64_MAX) return static_cast<std::uint64_t>(frame);
  return static_cast<std::uint64_t>(frame % std::max<std::uint64_t>(loop.frames, 1));
}

class Player::Queue {
 public:
  void push(PlayerCommand command) {
    {
      std::lock_guard lock(mutex_);
      // Once the queue is closed the command is destroyed here, so senders need not know whether
      // the thread still runs.
      if (closed_) return;
      items_.push_back(std::move(command));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a mutex
    // still held.
    wake_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_one();
  }
  // A command, or none after `wait`; closed when the queue is closed.
  struct Received {
    std::optional<PlayerCommand> command;
    bool closed = false;
  };
  Received receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping as well, so a command pushed while the thread was
    // busy is taken at once, and a spurious wake-up does not end the wait.
    wake_.wait_for(lock, wait, [this] { return closed_ || !items_.empty(); });
    // Closing wins over queued commands: whatever is still in the queue is not handled.
    if (closed_) return {std::nullopt, true};
    if (items_.empty()) return {};
    Received got{std::move(items_.front()), false};
    items_.pop_front();
    return got;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PlayerCommand> items_;
  bool closed_ = false;
};

namespace {

struct Playback {
  std::unique_ptr<audio::AudioOutput> output;
  PlayRequest request;
  // The track frame this output was opened at. The output's played count starts from there, so
  // each reopening needs a new base.
  std::uint64_t base = 0;
  bool playing = true;
};

class PlayerLoop {
 public:
  PlayerLoop(std::shared_ptr<Player::Queue> queue, std::shared_ptr<api::EventEmitter> events, PlayerOptions options,
             std::shared_ptr<std::mutex> state_mutex, std::shared_ptr<PlayerState> state,
             std::shared_ptr<std::atomic<std::uint64_t>> passes)
      : passes_(std::move(passes)),
        queue_(std::move(queue)),
        events_(std::move(events)),
        options_(std::move(options)),
        state_mutex_(std::move(state_mutex)),
        state_(std::move(state)) {}

  void run() {
    for (;;) {
      auto received = queue_->receive(options_.period);
      if (received.closed) break;
      // The overload of handle() is chosen by the command's type; a new alternative in
      // PlayerCommand does not compile until it has one.
      if (received.command) std::visit([this](auto& c) { handle(c); }, *received.command);
      publish();
      // Counted after publish(), with release order paired with the acquire in passes(), so
      // whoever sees the new count also finds that pass's state. One more pass does not prove a
      // command was handled: a pass that had already left receive() when the command was sent
      // raises the count without it.
      passes_->fetch_add(1, std::memory_order_release);
    }
    // Closes the output on this thread, so the join in ~Player returns only after that is done.
    close_loaded();
  }

 private:
  using Opened = expected<Playback, std::string>;

  // Opens `request` at `frame`, playing or held paused: a paused track that is reopened
  // (sought, or moved to a new device) lets no sound out and counts no frame.
  Opened start_playback(const PlayRequest& request, std::uint64_t frame, bool playing = true) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto source = TAMRI_TRY(options_.open_source(request, frame));
    // Held weakly, so a callback that outlives the player does not keep the queue alive; its event
    // is then dropped.
    std::weak_ptr<Player::Queue> queue = queue_;
    // The callback only queues a command. Playback is changed by the player thread alone, which is
    // why the handlers take no lock for it.
    auto on_event = std::make_shared<audio::EventCallback>([queue](audio::AudioEvent event) {
      auto q = queue.lock();
      if (!q) return;
      if (event == audio::AudioEvent::OutputLost)
        q->push(player_command::OutputLost{});
      else
        q->push(player_command::SourceFailed{});
    });
    auto output = TAMRI_TRY(audio::open_audio_output(*options_.host, std::move(source), kOutputBuffer, stop, on_event,
                                                     playing ? audio::OutputStart::Playing : audio::OutputStart::Paused));
    TLOG_INFO("soundscape playing", field("id", request.id), field("start", frame));
    return Playback{std::move(output), request, frame, playing};
  }

  // Closes the loaded output and opens the same track at `frame`, playing or paused;
  // nothing is loaded when that fails.
  Opened reopen(std::uint64_t frame, bool playing) {
    // A copy, since close_loaded() destroys the playback that holds the request.
    const PlayRequest request = playback_->request;
    close_loaded();
    return start_playback(request, frame, playing);
  }

  void close_loaded() {
    if (!playback_) return;
    audio::close_audio_output(std::move(playback_->output));
    playback_.reset();
  }

  std::uint64_t current_frame() const {
    return track_frame(playback_->output->played_frames(), playback_->output->out_rate(), playback_->base,
                       playback_->request.loop);
  }

  void handle(player_command::Play& play) {
    // Each path through this handler answers once; without an answer, play() would sit out its
    // whole wait.
    auto answer = [&play](expected<void, std::string> outcome) {
      if (play.answer) play.answer->give(std::move(outcome));
    };
    if (playback_) {
      // The same id keeps its position and its open output, and is resumed if paused; the path and
      // loop of the new request are not used.
      if (playback_->request.id == play.request.id) {
        if (!playback_->playing && audio::resume_audio_output(*playback_->output)) playback_->playing = true;
        return answer({});
      }
      // The old track is closed before the new one is tried, so a failed opening leaves the player
      // idle.
      close_loaded();
    }
    auto opened = start_playback(play.request, 0);
    if (!opened) {
      TLOG_WARN("soundscape output failed", logging::display("error", opened.error()));
      return answer(unexpected(opened.error()));
    }
    playback_ = std::move(*opened);
    answer({});
  }

  void handle(player_command::Pause&) {
    if (!playback_ || !playback_->playing) return;
    (void)audio::pause_audio_output(*playback_->output);
    playback_->playing = false;
  }

  void handle(player_command::Resume&) {
    if (!playback_ || playback_->playing) return;
    // The state stays paused unless the output did resume, so a later Resume tries again.
    if (audio::resume_audio_output(*playback_->output)) playback_->playing = true;
  }

  void handle(player_command::Seek& seek) {
    if (!playback_) return;
    // Target frame and playing flag are both worked out before reopen() closes the output, so a
    // paused track stays paused after the seek.
    auto opened = reopen(seek_target(seek.position_ms, playback_->request.loop), playback_->playing);
    if (!opened) {
      TLOG_WARN("soundscape seek failed", logging::display("error", opened.error()));
      return;
    }
    playback_ = std::move(*opened);
  }

  void handle(player_command::OutputLost&) {
    if (!playback_) return;
    TLOG_INFO("soundscape output device lost, paused");
    // The position is read from the lost output before reopen() closes it. The track then waits,
    // paused at that frame, for a Resume or a Play of the same id.
    auto opened = reopen(current_frame(), false);
    // Nothing is loaded now, and the publish that ends this pass reports a null id.
    if (!opened) return;
    playback_ = std::move(*opened);
  }

  void handle(player_command::SourceFailed&) {
    if (!playback_) return;
    TLOG_WARN("soundscape source failed, stopped", field("id", playback_->request.id));
    close_loaded();
  }

  void handle(player_command::Stop&) {
    if (!playback_) return;
    TLOG_INFO("soundscape stopped", field("id", playback_->request.id));
    close_loaded();
  }

  void publish() {
    PlayerState next;
    if (playback_) {
      const LoopInfo& loop = playback_->request.loop;
      next.id = playback_->request.id;
      next.playing = playback_->playing;
      // Rounded down, unlike the duration: frame 66150 at timescale 44100 is 1500 ms.
      next.position_ms = saturate(u128{current_frame()} * 1000 / std::max<std::uint32_t>(loop.timescale, 1));
      next.duration_ms = loop_duration_ms(loop);
    }
    bool changed = false;
    {
      // Held only to compare and store; the event is sent after it is released, so snapshot() does
      // not wait for the emitter.
      std::lock_guard lock(*state_mutex_);
      changed = !(*state_ == next);
      *state_ = next;
    }
    // A playing track is reported on every pass; a paused or idle player is silent until something
    // changes.
    if (changed || next.playing) (void)api::emit_json(*events_, "soundscape://state", player_state_json(next));
  }

  std::shared_ptr<std::atomic<std::uint64_t>> passes_;
  std::shared_ptr<Player::Queue> queue_;
  std::shared_ptr<api::EventEmitter> events_;
  PlayerOptions options_;
  std::shared_ptr<std::mutex> state_mutex_;
  std::shared_ptr<PlayerState> state_;
  // Empty means idle. A handler that closes the output must also empty this, as close_loaded()
  // does, because publish() reads the output's frame count whenever it is set.
  std::optional<Playback> playback_;
};

}  // namespace

void PlayAnswer::give(expected<void, std::string> outcome) {
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
  }
  given_.notify_all();
}

std::optional<expected<void, std::string>> PlayAnswer::wait_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // An outcome given before the wait began satisfies the predicate at once, so the order of give()
  // and wait_for() does not matter.
  given_.wait_for(lock, wait, [this] { return outcome_.has_value(); });
  return outcome_;
}

Player::Player()
    : queue_(std::make_shared<Queue>()),
      state_mutex_(std::make_shared<std::mutex>()),
      state_(std::make_shared<PlayerState>()),
      passes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

expected<std::unique_ptr<Player>, std::error_code> Player::start(std::shared_ptr<api::EventEmitter> events,
                                                                 PlayerOptions options) {
  if (!options.open_source) {
    options.open_source = [](const PlayRequest& request, std::uint64_t frame) {
      return open_looping_source(request.path, request.loop, frame);
    };
  }
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Player> player(new Player());
  // Read before the options are moved into the loop below.
  player->play_wait_ = options.play_wait;
  auto loop = std::make_shared<PlayerLoop>(player->queue_, std::move(events), std::move(options), player->state_mutex_,
                                           player->state_, player->passes_);
  // The system keeps 15 characters of a thread's name: "soundscape-play".
  player->thread_ = TAMRI_TRY(runtime::start_thread("soundscape-player", [loop] { loop->run(); }));
  return player;
}

Player::~Player() {
  // Closing wakes a waiting thread at once; the join then lasts as long as the command in
  // progress, if there is one.
  queue_->close();
  // Not joinable when start() failed to get a thread and destroys the half-built player.
  if (thread_.joinable()) thread_.join();
}

void Player::send(PlayerCommand command) { queue_->push(std::move(command)); }

expected<void, std::string> Player::play(PlayRequest request) {
  // Shared with the queued command, so an answer given after this call has timed out still lands
  // in a live object.
  auto answer = std::make_shared<PlayAnswer>();
  send(player_command::Play{std::move(request), answer});
  // No answer in time counts as success: with a wait of 2000 ms, a track that fails to open after
  // 3000 ms returns success here, and the failure shows only in the published state.
  return answer->wait_for(play_wait_).value_or(expected<void, std::string>{});
}

PlayerState Player::snapshot() const {
  std::lock_guard lock(*state_mutex_);
  return *state_;
}

}  // namespace tamri::soundscape
