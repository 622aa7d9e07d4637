// The PulseAudio host and the default output against a private server with null sinks.
#include <gtest/gtest.h>

#include <thread>

#include "audio/default_output.h"
#include "audio/manual_host.h"
#include "audio/pipeline.h"
#include "audio/pulse_host.h"
#include "audio/pulse_server.h"
#include "commands/default_output.h"
#include "soundscape/player.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"

namespace tamri::audio {
namespace {

using namespace std::chrono_literals;

// A real server may need longer than the usual wait; some looks run pactl.
constexpr auto kServerWait = 20s;
constexpr auto kServerLook = 2ms;

using test::eventually;
using test::NullEmitter;

TEST(PulseHost, OutputOpensAndPlays) {
  test::PulseServer server;
  ASSERT_TRUE(server.ready());
  ASSERT_GE(server.add_null_sink("one"), 0);
  PulseHost host;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_shared<EventCallback>([](AudioEvent) {});
  auto output = open_audio_output(host, std::make_unique<test::ToneSource>(48000, 440), 500ms, stop, events);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ((*output)->out_rate(), 44100u);
  ASSERT_TRUE(eventually([&] { return (*output)->played_frames() > 4410; }, kServerWait, kServerLook));
  ASSERT_TRUE(pause_audio_output(**output));
  ASSERT_TRUE(resume_audio_output(**output));
  const auto before = (*output)->played_frames();
  ASSERT_TRUE(eventually([&] { return (*output)->played_frames() > before; }, kServerWait, kServerLook));
  close_audio_output(std::move(*output));
}

TEST(PulseHost, LostSinkReopensThePlayerPausedOnTheNewDefault) {
  test::PulseServer server;
  ASSERT_TRUE(server.ready());
  const int one = server.add_null_sink("one");
  ASSERT_GE(server.add_null_sink("two"), 0);
  ASSERT_TRUE(server.set_default("one"));

  soundscape::PlayerOptions options;
  options.period = 5ms;
  options.host = std::make_shared<PulseHost>();
  options.open_source = [](const soundscape::PlayRequest&, std::uint64_t)
      -> expected<std::unique_ptr<AudioSource>, std::string> { return std::make_unique<test::ToneSource>(44100, 440); };
  soundscape::Player player(std::make_shared<NullEmitter>(), options);
  player.send(soundscape::player_command::Play{{"rain", "/unused.m4a", {0, 441000, 44100}}});
  ASSERT_TRUE(eventually([&] { return player.snapshot().playing && player.snapshot().position_ms > 50; },
                         kServerWait, kServerLook));

  ASSERT_TRUE(server.unload(one));
  ASSERT_TRUE(eventually([&] {
    const auto state = player.snapshot();
    return state.id == "rain" && !state.playing;
  }, kServerWait, kServerLook));
  // The one stream now sits, corked, on the remaining sink.
  ASSERT_TRUE(eventually([&] {
    const auto inputs = server.output("pactl list sink-inputs");
    return inputs.find("Corked: yes") != std::string::npos && inputs.find("Sink: ") != std::string::npos;
  }, kServerWait, kServerLook));
  player.send(soundscape::player_command::Resume{});
  ASSERT_TRUE(eventually([&] { return player.snapshot().playing; }, kServerWait, kServerLook));
}

TEST(PulseHost, DefaultOutputOfANullSinkIsOther) {
  test::PulseServer server;
  ASSERT_TRUE(server.ready());
  ASSERT_GE(server.add_null_sink("one"), 0);
  auto id = default_output_hardware_id();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->find("vid_"), std::string::npos);
  EXPECT_EQ(id->find("bth"), std::string::npos);
  EXPECT_EQ(commands::query_default_output(default_output_hardware_id), commands::OutputRoute(commands::output_route::Other{}));
}

TEST(PulseHost, NoServer) {
  test::ScratchDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
  EXPECT_FALSE(default_output_hardware_id());
  EXPECT_EQ(commands::query_default_output(default_output_hardware_id),
            commands::OutputRoute(commands::output_route::Unknown{}));
  PulseHost host;
  auto output = open_audio_output(host, std::make_unique<test::ToneSource>(48000, 440), 500ms,
                                  std::make_shared<std::atomic<bool>>(false), std::make_shared<EventCallback>([](AudioEvent) {}));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "no output device");
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace tamri::audio
