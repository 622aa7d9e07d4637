// The player's commands on a soundscape state whose player opens outputs on a manual host.
#include "soundscape/player_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "audio/manual_host.h"
#include "platform/folders.h"
#include "runtime/runtime.h"
#include "soundscape/commands.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"
#include "soundscape/test_tracks.h"
#include "support/capture_sink.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/thread_limit.h"
#include "support/time_scale.h"

namespace tamri::soundscape {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Recorder final : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload);
    return {};
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using test::eventually;

class PlayerCommandsTest : public ::testing::Test {
 protected:
  PlayerCommandsTest() {
    SoundscapeOptions options;
    options.folders = std::make_shared<platform::FixedFolders>(dir_ / "roaming", dir_ / "local", std::nullopt);
    options.spawn = [this](boost::asio::awaitable<void> task) { rt_.spawn(std::move(task)); };
    app_ = std::make_shared<api::App>(events_);
    state_ = std::make_shared<Soundscapes>(options);
    PlayerOptions player;
    player.period = 5ms;
    player.host = host_;
    install_player(*state_, events_, player);
    app_->states().manage(state_);
    dispatcher_ = std::make_unique<api::Dispatcher>(app_, nullptr, rt_.executor());
    register_player_commands(*dispatcher_);
    register_soundscape_commands(*dispatcher_);
  }

  // Puts a track into the catalogue and, when `file` is given, its audio in place.
  void add_track(const std::string& id, const std::optional<fs::path>& file) {
    const std::uint64_t bytes = file ? fs::file_size(*file) : 1000;
    const Asset audio{"https://storage.example/" + id + ".m4a", bytes, std::string(64, 'a')};
    state_->with_catalog([&](CatalogRecord& record) {
      if (!record.manifest) record.manifest = Manifest{1, {}};
      record.manifest->tracks.push_back(ManifestTrack{id, id, audio, std::nullopt});
    });
    if (file) {
      const auto folder = *soundscapes_dir(*state_);
      fs::create_directories(folder);
      fs::copy_file(*file, track_audio_path(folder, id, audio));
    }
  }

  // The task commands run on the runtime: it stops before what they use goes.
  ~PlayerCommandsTest() override { rt_.stop(); }

  // Calls a command; its reply comes through the future.
  std::future<std::pair<api::ReplyStatus, std::string>> send(const std::string& command,
                                                             json::Value args = json::Value::object()) {
    auto promise = std::make_shared<std::promise<std::pair<api::ReplyStatus, std::string>>>();
    auto future = promise->get_future();
    dispatcher_->dispatch(api::Call{command, std::move(args), api::Reply([promise](api::ReplyStatus s, std::string text) {
                                     promise->set_value({s, std::move(text)});
                                   })});
    return future;
  }
  std::pair<api::ReplyStatus, std::string> call(const std::string& command, json::Value args = json::Value::object()) {
    auto answer = send(command, std::move(args));
    if (answer.wait_for(test::scaled(10s)) != std::future_status::ready) return {api::ReplyStatus::Err, "<none>"};
    return answer.get();
  }
  std::string state_text() { return call("soundscape_state").second; }

  runtime::Runtime rt_;  // constructed first: the state and the dispatcher start tasks there
  test::ScratchDir dir_;
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  std::shared_ptr<test::ManualHost> host_ =
      std::make_shared<test::ManualHost>(audio::StreamConfig{2, 48000, audio::SampleFormat::F32});
  std::shared_ptr<api::App> app_;
  std::shared_ptr<Soundscapes> state_;
  std::unique_ptr<api::Dispatcher> dispatcher_;
};

TEST_F(PlayerCommandsTest, PlayChecksTheTrackFirst) {
  test::ScopedCapture logs;
  EXPECT_EQ(state_text(), R"({"id":null,"playing":false,"positionMs":0,"durationMs":0})");
  EXPECT_EQ(call("soundscape_play", {{"id", "nope"}}).second, R"({"code":"invalid_argument","detail":"id: nope"})");
  add_track("missing", std::nullopt);
  EXPECT_EQ(call("soundscape_play", {{"id", "missing"}}).second,
            R"({"code":"soundscape_not_downloaded","detail":"missing"})");
  ASSERT_TRUE(test::make_track(dir_ / "flat.m4a", "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=0.3", "-use_editlist 0"));
  add_track("flat", dir_ / "flat.m4a");
  EXPECT_EQ(call("soundscape_play", {{"id", "flat"}}).second,
            R"({"code":"soundscape_play_failed","detail":"no edit list, the loop would not be gapless"})");
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "soundscape has no usable loop id=flat error=no edit list, the loop would not be gapless"),
            lines.end());
  EXPECT_FALSE(host_->playing());
}

// Every command gives back its hold on the state, whatever it answers: an unknown track
// (an id too long to live inside its text), a track that plays, and deletions one after
// the other.
TEST_F(PlayerCommandsTest, CallsGiveBackTheStateTheyHold) {
  ASSERT_TRUE(test::make_track(dir_ / "tone.m4a", "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=2", ""));
  add_track("tone", dir_ / "tone.m4a");
  const long held = state_.use_count();
  const std::string unknown(48, 'u');
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(call("soundscape_play", {{"id", unknown}}).second,
              R"({"code":"invalid_argument","detail":"id: )" + unknown + R"("})");
    EXPECT_EQ(call("soundscape_play", {{"id", "tone"}}), std::pair(api::ReplyStatus::Ok, std::string("null")));
    EXPECT_EQ(call("soundscape_pause"), std::pair(api::ReplyStatus::Ok, std::string("null")));
    EXPECT_EQ(call("soundscape_list").first, api::ReplyStatus::Ok);
    EXPECT_EQ(call("soundscape_storage").first, api::ReplyStatus::Ok);
  }
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(call("soundscape_delete_downloads"), std::pair(api::ReplyStatus::Ok, std::string("null")));
  EXPECT_TRUE(eventually([&] { return state_.use_count() == held; })) << state_.use_count() << " for " << held;
}

TEST_F(PlayerCommandsTest, PlaysPausesSeeksAndIsStoppedByDeletion) {
  ASSERT_TRUE(test::make_track(dir_ / "tone.m4a", "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=2", ""));
  add_track("tone", dir_ / "tone.m4a");
  EXPECT_EQ(call("soundscape_play", {{"id", "tone"}}), std::pair(api::ReplyStatus::Ok, std::string("null")));
  ASSERT_TRUE(eventually([&] { return host_->playing(); }));
  // The output plays before the player publishes its state: wait for the state too.
  ASSERT_TRUE(eventually(
      [&] { return state_text() == R"({"id":"tone","playing":true,"positionMs":0,"durationMs":2000})"; }));
  ASSERT_TRUE(eventually([&] {
    host_->pull<float>(960);
    return state_text().find(R"("positionMs":0,)") == std::string::npos;
  }));

  EXPECT_EQ(call("soundscape_pause").second, "null");
  ASSERT_TRUE(eventually([&] { return state_text().find(R"("playing":false)") != std::string::npos; }));
  EXPECT_EQ(call("soundscape_seek", {{"position_ms", 1500}}).second, "null");
  ASSERT_TRUE(eventually([&] {
    return state_text() == R"({"id":"tone","playing":false,"positionMs":1500,"durationMs":2000})";
  }));
  EXPECT_EQ(call("soundscape_seek", {{"position_ms", -1}}).first, api::ReplyStatus::Err);
  EXPECT_EQ(call("soundscape_seek", {{"position_ms", 1.5}}).first, api::ReplyStatus::Err);
  EXPECT_EQ(call("soundscape_resume").second, "null");
  ASSERT_TRUE(eventually([&] { return host_->playing(); }));

  EXPECT_EQ(call("soundscape_delete_downloads").second, "null");
  ASSERT_TRUE(eventually([&] { return state_text() == R"({"id":null,"playing":false,"positionMs":0,"durationMs":0})"; }));
  EXPECT_EQ(host_->streams_open(), 0);
  // The deletion only queues the stop: the player thread announces the idle state while the
  // command thread announces the changed catalogue, in either order. The player sets its
  // state before it emits it, so wait for the event itself.
  const std::string idle = R"(soundscape://state {"id":null,"playing":false,"positionMs":0,"durationMs":0})";
  ASSERT_TRUE(eventually([&] {
    const auto events = events_->events();
    const auto last_state = std::find_if(events.rbegin(), events.rend(), [](const std::string& e) {
      return e.starts_with("soundscape://state ");
    });
    return last_state != events.rend() && *last_state == idle;
  }));
  const auto events = events_->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "soundscape://catalog null"), events.end());
}

// The player commands run at once in the dispatcher's thread: each has its answer when
// it returns, so the player gets the tracks, and a pause and a seek sent after a play, in
// the order they were sent.
TEST_F(PlayerCommandsTest, PlayerCommandsAnswerBeforeTheyReturnInTheirOrder) {
  ASSERT_TRUE(test::make_track(dir_ / "tone.m4a", "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=2", ""));
  add_track("tone", dir_ / "tone.m4a");
  add_track("other", dir_ / "tone.m4a");
  const auto answered_at_once = [this](const std::string& command, json::Value args = json::Value::object()) {
    auto answer = send(command, std::move(args));
    return answer.wait_for(0s) == std::future_status::ready &&
           answer.get() == std::pair(api::ReplyStatus::Ok, std::string("null"));
  };
  for (auto name : {"soundscape_play", "soundscape_pause", "soundscape_resume", "soundscape_seek", "soundscape_state"})
    EXPECT_EQ(dispatcher_->runs(name), api::Runs::Sync) << name;
  EXPECT_TRUE(answered_at_once("soundscape_play", {{"id", "tone"}}));
  EXPECT_TRUE(answered_at_once("soundscape_play", {{"id", "other"}}));
  ASSERT_TRUE(eventually(
      [&] { return state_text() == R"({"id":"other","playing":true,"positionMs":0,"durationMs":2000})"; }))
      << state_text();
  EXPECT_TRUE(answered_at_once("soundscape_play", {{"id", "tone"}}));
  EXPECT_TRUE(answered_at_once("soundscape_pause"));
  EXPECT_TRUE(answered_at_once("soundscape_seek", {{"position_ms", 500}}));
  ASSERT_TRUE(eventually(
      [&] { return state_text() == R"({"id":"tone","playing":false,"positionMs":500,"durationMs":2000})"; }))
      << state_text();
}

// A track that cannot be opened is answered as such, with why, rather than left to a
// state that never changes: no output device, then the system refusing the output's
// feeder its thread (a process limit, in a child process, once the player runs). Once the
// cause is gone, the next play sounds.
TEST_F(PlayerCommandsTest, APlayThatCannotOpenItsOutputIsAnsweredWithWhy) {
  ASSERT_TRUE(test::make_track(dir_ / "tone.m4a", "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=2", ""));
  add_track("tone", dir_ / "tone.m4a");
  test::ScopedCapture logs;
  host_->set_device(std::nullopt);
  EXPECT_EQ(call("soundscape_play", {{"id", "tone"}}).second,
            R"({"code":"soundscape_play_failed","detail":"no output device"})");
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "soundscape output failed error=no output device"), lines.end());
  EXPECT_EQ(state_text(), R"({"id":null,"playing":false,"positionMs":0,"durationMs":0})");
  host_->set_device(audio::StreamConfig{2, 48000, audio::SampleFormat::F32});

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [this] {
    if (state_text() != R"({"id":null,"playing":false,"positionMs":0,"durationMs":0})") std::_Exit(4);
    if (!test::refuse_new_threads(dir_.path())) std::_Exit(2);
    const auto [status, refused] = call("soundscape_play", {{"id", "tone"}});
    const bool idle = state_text() == R"({"id":null,"playing":false,"positionMs":0,"durationMs":0})";
    const bool allowed = test::allow_new_threads();
    const bool answered =
        call("soundscape_play", {{"id", "tone"}}) == std::pair(api::ReplyStatus::Ok, std::string("null"));
    const bool playing = eventually([&] { return host_->playing(); });
    std::fprintf(stderr, "refused=%d/%s idle=%d allowed=%d answered=%d playing=%d\n",
                 status == api::ReplyStatus::Err, refused.c_str(), idle, allowed, answered, playing);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "refused=1/\\{\"code\":\"soundscape_play_failed\",\"detail\":\"Resource temporarily unavailable\"\\} "
              "idle=1 allowed=1 answered=1 playing=1");
}

// The system refuses the player its thread (a process limit, in a child process): each
// player command is answered with the reason, the program goes on, and once threads are
// to be had again the next call starts the player, which plays.
TEST_F(PlayerCommandsTest, CallsThatFindNoThreadForThePlayerAreAnsweredAndALaterCallStartsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [this] {
    if (!test::make_track(dir_ / "tone.m4a", "aevalsrc=0.3*sin(2*PI*440*t):s=48000:d=2", "")) std::_Exit(3);
    add_track("tone", dir_ / "tone.m4a");
    if (!test::refuse_new_threads(dir_.path())) std::_Exit(2);
    const std::pair<std::string, json::Value> calls[] = {{"soundscape_state", json::Value::object()},
                                                         {"soundscape_play", {{"id", "tone"}}},
                                                         {"soundscape_pause", json::Value::object()},
                                                         {"soundscape_resume", json::Value::object()},
                                                         {"soundscape_seek", {{"position_ms", 5}}},
                                                         {"soundscape_state", json::Value::object()}};
    std::string refused;
    for (const auto& [name, args] : calls) {
      const auto [status, text] = call(name, args);
      const auto reply = json::parse(text);
      refused += name + "=" + (status == api::ReplyStatus::Err && reply && reply->is_object()
                                   ? reply->value("code", "") + "/" + reply->value("detail", "")
                                   : text) +
                 "\n";
    }
    const bool allowed = test::allow_new_threads();
    const bool idle = state_text() == R"({"id":null,"playing":false,"positionMs":0,"durationMs":0})";
    const bool answered =
        call("soundscape_play", {{"id", "tone"}}) == std::pair(api::ReplyStatus::Ok, std::string("null"));
    const bool playing = eventually([&] { return host_->playing(); });
    std::fprintf(stderr, "%sallowed=%d idle=%d answered=%d playing=%d\n", refused.c_str(), allowed, idle, answered,
                 playing);
    std::_Exit(0);
  };
  std::string wanted;
  for (const char* name : {"soundscape_state", "soundscape_play", "soundscape_pause", "soundscape_resume",
                           "soundscape_seek", "soundscape_state"})
    wanted += std::string(name) + "=soundscape_play_failed/spawn soundscape player: Resource temporarily unavailable\n";
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), wanted + "allowed=1 idle=1 answered=1 playing=1");
}

}  // namespace
}  // namespace tamri::soundscape
