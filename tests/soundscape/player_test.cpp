/*
 * Runs a real player thread against a hand-driven output host and a stub source opener, and checks
 * what each command leaves behind: the snapshot, the emitted events, the log lines, the open
 * streams and the sources asked for. A test starts the player first, since every later helper goes
 * through it. It then sends a command, waits for the player's pass counter to rise and reads the
 * snapshot. Failures are set up beforehand through fixture fields or the host, which the player
 * meets when it next opens, plays or pauses. The arithmetic and JSON tests need no thread and call
 * the functions directly.
 */
#include "soundscape/player.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/manual_host.h"
#include "support/capture_sink.h"
#include "support/eventually.h"

namespace tamri::soundscape {
namespace {

using test::ManualHost;
using test::ToneSource;
using namespace std::chrono_literals;

// Keeps every event as one string, name, space, payload, so a test can compare it whole. The lock
// is needed because the player emits from its thread while the test reads.
class RecordingEmitter final : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload);
    return {};
  }
  // Returns a copy made under the lock, so the caller can walk it while further events arrive.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() { return events().size(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using test::eventually;

// 48000 frames at 48000 Hz: the loop lasts 1000 ms, the duration the states below expect. The
// leading 1024 is not added to the frame given to the opener: a play from the start asks for frame
// 0.
const LoopInfo kLoop{1024, 48000, 48000};

class PlayerTest : public ::testing::Test {
 protected:
  // A long period: the thread publishes only after commands unless a test shrinks it.
  void start(std::chrono::milliseconds period = 1h) {
    PlayerOptions options;
    options.period = period;
    options.host = host_;
    // Stands in for opening a file. The request is noted before the failure check, so a refused
    // opening is in the list too.
    options.open_source = [this](const PlayRequest& request, std::uint64_t frame)
        -> expected<std::unique_ptr<audio::AudioSource>, std::string> {
      std::lock_guard lock(mutex_);
      opened_.push_back(request.id + "@" + std::to_string(frame));
      // Counts down by one per opening: a value of 1 fails the next opening and lets the one after
      // it succeed.
      if (fail_opens_ > 0) {
        --fail_opens_;
        return unexpected(std::string("cannot open"));
      }
      auto source = std::make_unique<ToneSource>(48000, 0);
      if (source_fails_) source->fail_after(1);
      return source;
    };
    auto started = Player::start(emitter_, options);
    ASSERT_TRUE(started) << started.error().message();
    player_ = std::move(*started);
  }

  // Sends and waits until the thread has handled it.
  void send(PlayerCommand command) {
    // The count is read before the command goes out. Read afterwards, it could already include the
    // pass that took the command, and with the one-hour period no other pass would come to end the
    // wait.
    const auto before = player_->passes();
    player_->send(std::move(command));
    ASSERT_TRUE(eventually([&] { return player_->passes() > before; }));
  }
  // The path need not exist: the stub opener uses just the id and the frame.
  void play(const std::string& id) { send(player_command::Play{{id, "/tracks/" + id + ".m4a", kLoop}, nullptr}); }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  PlayerState state() { return player_->snapshot(); }

  std::shared_ptr<ManualHost> host_ = std::make_shared<ManualHost>(audio::StreamConfig{2, 48000, audio::SampleFormat::F32});
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::unique_ptr<Player> player_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  int fail_opens_ = 0;
  bool source_fails_ = false;
};

const PlayerState kIdle{};

TEST(PlayerArithmetic, DurationRoundsToTheNearestMillisecond) {
  EXPECT_EQ(loop_duration_ms({0, 48000, 48000}), 1000u);
  EXPECT_EQ(loop_duration_ms({0, 100, 44100}), 2u);
  EXPECT_EQ(loop_duration_ms({0, 50, 44100}), 1u);
  // At 1000 Hz the duration equals the frame count, so the result fits although frames times 1000
  // would overflow 64 bits on the way.
  EXPECT_EQ(loop_duration_ms({0, UINT64_MAX, 1000}), UINT64_MAX);
  EXPECT_EQ(loop_duration_ms({0, UINT64_MAX, 4000}), UINT64_MAX / 4 + 1);  // .75 rounds up
}

TEST(PlayerArithmetic, NothingWraps) {
  EXPECT_EQ(seek_target(1500, {0, 48000, 48000}), 72000u);
  // (2^64 - 1) × 48,000 ÷ 1000 needs more than 64 bits: the frame within the loop.
  const unsigned __int128 exact = static_cast<unsigned __int128>(UINT64_MAX) * 48000 / 1000;
  EXPECT_EQ(seek_target(UINT64_MAX, {0, 48000, 48000}), static_cast<std::uint64_t>(exact % 48000));
  // The played frames are scaled from the output's 44100 Hz to the track's 48000 Hz, the starting
  // frame is added, and the sum is wrapped to the loop's 1000 frames. Both the product and the sum
  // pass 64 bits, so wrapping must come last.
  EXPECT_EQ(track_frame(UINT64_MAX, 44100, UINT64_MAX, {0, 1000, 48000}),
            static_cast<std::uint64_t>((static_cast<unsigned __int128>(UINT64_MAX) * 48000 / 44100 + UINT64_MAX) % 1000));
  // An output rate of zero and an empty loop give frame 0 instead of a division by zero.
  EXPECT_EQ(track_frame(10, 0, 5, {0, 0, 48000}), 0u);
}

TEST(PlayerState, Json) {
  EXPECT_EQ(json::dump(player_state_json(kIdle)), R"({"id":null,"playing":false,"positionMs":0,"durationMs":0})");
  EXPECT_EQ(json::dump(player_state_json({"rain", true, 5, 1000})),
            R"({"id":"rain","playing":true,"positionMs":5,"durationMs":1000})");
}

TEST_F(PlayerTest, IdleCommandsChangeNothingAndSendNoEvent) {
  test::ScopedCapture logs;
  start(5ms);
  EXPECT_EQ(state(), kIdle);
  send(player_command::Pause{});
  send(player_command::Resume{});
  send(player_command::Seek{100});
  send(player_command::OutputLost{});
  send(player_command::SourceFailed{});
  send(player_command::Stop{});
  const auto passes = player_->passes();
  // With a 5 ms period these further passes come from the timer, so idle ticks are shown to be as
  // silent as idle commands.
  ASSERT_TRUE(eventually([&] { return player_->passes() > passes + 3; }));
  EXPECT_EQ(state(), kIdle);
  EXPECT_EQ(emitter_->count(), 0u);
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PlayerTest, PlayPauseResumeAndPlayAgain) {
  test::ScopedCapture logs;
  start();
  play("rain");
  EXPECT_EQ(state(), (PlayerState{"rain", true, 0, 1000}));
  EXPECT_TRUE(host_->playing());
  EXPECT_EQ(emitter_->events().back(), R"(soundscape://state {"id":"rain","playing":true,"positionMs":0,"durationMs":1000})");
  EXPECT_EQ(logs.lines().back(), "soundscape playing id=rain start=0");

  play("rain");  // the loaded track: nothing reopens
  EXPECT_EQ(opened(), std::vector<std::string>{"rain@0"});

  send(player_command::Pause{});
  EXPECT_FALSE(state().playing);
  EXPECT_FALSE(host_->playing());
  // No frame was pulled, so the position is still 0. The seek to 0 below reopens the source yet
  // ends in the same state, which is why the count must not move.
  const auto events = emitter_->count();
  send(player_command::Pause{});
  send(player_command::Seek{0});  // reopens, still paused
  send(player_command::Pause{});
  EXPECT_FALSE(state().playing);
  EXPECT_EQ(emitter_->count(), events);  // paused and unchanged: no events

  play("rain");  // a paused loaded track resumes
  EXPECT_TRUE(state().playing);
  EXPECT_TRUE(host_->playing());
  send(player_command::Resume{});
  EXPECT_TRUE(state().playing);

  send(player_command::Pause{});
  send(player_command::Resume{});
  EXPECT_TRUE(state().playing);

  play("sea");  // another track replaces it
  EXPECT_EQ(state().id, "sea");
  EXPECT_EQ(host_->streams_open(), 1);
  EXPECT_EQ(opened().back(), "sea@0");
}

TEST_F(PlayerTest, RefusedResumeStaysPaused) {
  start();
  play("rain");
  send(player_command::Pause{});
  // The refusal meets both ways of resuming: the Resume command and a Play of the track already
  // loaded.
  host_->shared().play_error = "refused";
  send(player_command::Resume{});
  play("rain");
  EXPECT_FALSE(state().playing);
  host_->shared().play_error.reset();
  host_->shared().pause_error = "refused";
  send(player_command::Resume{});
  send(player_command::Pause{});
  EXPECT_FALSE(state().playing);  // paused all the same
}

TEST_F(PlayerTest, SeekKeepsPlayingOrPaused) {
  start();
  play("rain");
  // Past the end of the 1000 ms loop: the opener gets frame 72000 unwrapped, while the published
  // position wraps, 72000 mod 48000 = 24000 frames, or 500 ms.
  send(player_command::Seek{1500});
  EXPECT_EQ(opened().back(), "rain@72000");
  EXPECT_EQ(state(), (PlayerState{"rain", true, 500, 1000}));
  EXPECT_EQ(host_->streams_open(), 1);
  send(player_command::Pause{});
  // A paused track is reopened paused: not a frame plays, so it stays where it was sought.
  const int plays = host_->plays();
  send(player_command::Seek{250});
  EXPECT_EQ(state(), (PlayerState{"rain", false, 250, 1000}));
  EXPECT_FALSE(host_->playing());
  EXPECT_EQ(host_->plays(), plays);
  send(player_command::Seek{UINT64_MAX});
  // The 128-bit product keeps the expected value exact: it comes to frame 29520, which is 615 ms.
  const unsigned __int128 frame = static_cast<unsigned __int128>(UINT64_MAX) * 48000 / 1000 % 48000;
  EXPECT_EQ(state().position_ms, static_cast<std::uint64_t>(frame * 1000 / 48000));
}

TEST_F(PlayerTest, FailuresLeaveThePlayerIdle) {
  test::ScopedCapture logs;
  start();
  fail_opens_ = 1;
  play("rain");
  EXPECT_EQ(state(), kIdle);
  EXPECT_EQ(logs.lines().back(), "soundscape output failed error=cannot open");

  host_->set_device(std::nullopt);
  play("rain");
  EXPECT_EQ(logs.lines().back(), "soundscape output failed error=no output device");
  host_->set_device(audio::StreamConfig{2, 48000, audio::SampleFormat::F32});

  play("rain");
  fail_opens_ = 1;
  // A seek opens the source anew, so a failed opening costs the loaded track as well: the player
  // goes idle and no stream stays open.
  send(player_command::Seek{10});
  EXPECT_EQ(state(), kIdle);
  EXPECT_EQ(logs.lines().back(), "soundscape seek failed error=cannot open");
  EXPECT_EQ(host_->streams_open(), 0);

  play("rain");
  // Makes the reopening after the lost stream fail. The player then ends idle instead of paused,
  // and the exact line count below shows that this second failure adds no log line of its own.
  fail_opens_ = 1;
  const auto lines = logs.lines().size();
  const auto before = player_->passes();
  ASSERT_TRUE(host_->fail_stream("gone"));
  ASSERT_TRUE(eventually([&] { return player_->passes() > before; }));
  EXPECT_EQ(state(), kIdle);
  const auto after = logs.lines();
  ASSERT_EQ(after.size(), lines + 2);
  EXPECT_EQ(after[lines], "audio output error error=gone");
  EXPECT_EQ(after[lines + 1], "soundscape output device lost, paused");
}

TEST_F(PlayerTest, SourceFailureAndStop) {
  test::ScopedCapture logs;
  start();
  // Read when a source is opened, so it must be set before the play; clearing it later affects the
  // next track's source.
  source_fails_ = true;
  // Two passes: the play, then the failure the source reports on its own. The state is
  // published before a pass is counted, so wait for the count too, or the next command's
  // wait would take the failure's pass for its own.
  const auto before = player_->passes();
  play("rain");
  ASSERT_TRUE(eventually([&] { return player_->passes() >= before + 2; }));
  EXPECT_EQ(state(), kIdle);
  EXPECT_EQ(logs.lines().back(), "soundscape source failed, stopped id=rain");
  source_fails_ = false;

  play("sea");
  send(player_command::Stop{});
  EXPECT_EQ(state(), kIdle);
  EXPECT_EQ(logs.lines().back(), "soundscape stopped id=sea");
  EXPECT_EQ(host_->streams_open(), 0);
  EXPECT_EQ(emitter_->events().back(), R"(soundscape://state {"id":null,"playing":false,"positionMs":0,"durationMs":0})");
}

TEST_F(PlayerTest, LostOutputReopensPausedWhereItWas) {
  start(2ms);
  play("rain");
  // Play a quarter of a second or more of the loop.
  ASSERT_TRUE(eventually([&] {
    host_->pull<float>(960);
    return state().position_ms >= 250;
  }));
  // Nothing more plays; the next published position is where the loss happens.
  const auto passes = player_->passes();
  // Two more passes, because the first may have begun before the last pull; the second publishes
  // the final position.
  ASSERT_TRUE(eventually([&] { return player_->passes() > passes + 1; }));
  const auto reached = state().position_ms;
  const int plays = host_->plays();
  ASSERT_TRUE(host_->fail_stream("device removed"));
  // Two openings: the original play and the reopening after the loss.
  ASSERT_TRUE(eventually([&] { return !state().playing && opened().size() == 2; }));
  EXPECT_EQ(host_->plays(), plays) << "the new output never played";
  EXPECT_EQ(state(), (PlayerState{"rain", false, reached, 1000}));
  const auto reopened = opened().back();
  const auto frame = std::stoull(reopened.substr(reopened.find('@') + 1));
  // The opener gets a frame and the state holds whole milliseconds, so the comparison rounds down:
  // frame 12345, say, would be 257 ms.
  EXPECT_EQ(frame * 1000 / 48000, reached);
  EXPECT_FALSE(host_->playing());
  send(player_command::Resume{});
  EXPECT_TRUE(eventually([&] { return state().playing && host_->playing(); }));
}

TEST_F(PlayerTest, EventsKeepComingWhilePlaying) {
  start(2ms);
  play("rain");
  const auto events = emitter_->count();
  // Nothing is pulled in this test, so these events come from the timer's passes and do not depend
  // on the position moving.
  ASSERT_TRUE(eventually([&] { return emitter_->count() >= events + 5; }));
  send(player_command::Pause{});
  // The pass that answered the send may have been a tick from before the pause: the pause
  // is taken once the state says so, and its event is out once the pass after that is
  // counted.
  ASSERT_TRUE(eventually([&] { return !state().playing; }));
  const auto settled = player_->passes();
  ASSERT_TRUE(eventually([&] { return player_->passes() > settled; }));
  const auto paused = emitter_->count();
  const auto passes = player_->passes();
  // More than five timer passes while paused, enough for a stray event to show in the count.
  ASSERT_TRUE(eventually([&] { return player_->passes() > passes + 5; }));
  EXPECT_EQ(emitter_->count(), paused);
}

}  // namespace
}  // namespace tamri::soundscape
