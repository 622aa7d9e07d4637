// The PulseAudio host and the default output against a private server with null sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <signal.h>
#include <unistd.h>

#include "audio/default_output.h"
#include "audio/manual_host.h"
#include "audio/pipeline.h"
#include "audio/pulse_host.h"
#include "audio/pulse_server.h"
#include "commands/default_output.h"
#include "soundscape/player.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/thread_limit.h"
#include "support/time_scale.h"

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
  auto started = soundscape::Player::start(std::make_shared<NullEmitter>(), options);
  ASSERT_TRUE(started) << started.error().message();
  soundscape::Player& player = **started;
  player.send(soundscape::player_command::Play{{"rain", "/unused.m4a", {0, 441000, 44100}}, nullptr});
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

// `work` on a thread of its own: its error text, or "" on success, once it has ended. The
// caller joins the thread once the outcome is in; a child that ends without it runs no
// destructors.
struct OwnThread {
  std::future<std::string> outcome;
  std::thread thread;
};
template <class F>
OwnThread on_own_thread(F work) {
  auto outcome = std::make_shared<std::promise<std::string>>();
  OwnThread own{outcome->get_future(), {}};
  own.thread = std::thread([outcome, work = std::move(work)] {
    auto result = work();
    outcome->set_value(result ? std::string() : result.error());
  });
  return own;
}

// Quitting ends every wait for a server that has stopped answering (here: stopped with
// SIGSTOP): the playing output's pause and a query of the default sink, which the client
// library would each hold for half a minute. The end is for good, so it runs in a child.
TEST(PulseHost, QuittingEndsTheWaitsForAServerThatStoppedAnswering) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    // No destructor runs at the child's end: the server and its folder go first.
    std::optional<test::PulseServer> server(std::in_place);
    auto end = [&server](int code) {
      server.reset();
      std::_Exit(code);
    };
    if (!server->ready() || server->add_null_sink("one") < 0) end(2);
    PulseHost host;
    auto output = open_audio_output(host, std::make_unique<test::ToneSource>(48000, 440), 500ms,
                                    std::make_shared<std::atomic<bool>>(false),
                                    std::make_shared<EventCallback>([](AudioEvent) {}));
    if (!output) end(3);
    ::kill(server->pid(), SIGSTOP);
    auto* playing = output->get();
    auto pausing = on_own_thread([playing] { return pause_audio_output(*playing); });
    auto describing = on_own_thread([] { return describe_default_sink(); });
    auto& paused = pausing.outcome;
    auto& described = describing.outcome;
    // A stopped server answers neither.
    const bool waiting = paused.wait_for(test::scaled(200ms)) == std::future_status::timeout &&
                         described.wait_for(0ms) == std::future_status::timeout;
    end_pulse_waits();
    const bool ended = paused.wait_for(test::scaled(5s)) == std::future_status::ready &&
                       described.wait_for(test::scaled(5s)) == std::future_status::ready;
    if (ended) {
      pausing.thread.join();
      describing.thread.join();
    }
    std::fprintf(stderr, "waiting=%d ended=%d pause=%s sink=%s\n", waiting, ended,
                 ended ? paused.get().c_str() : "", ended ? described.get().c_str() : "");
    ::kill(server->pid(), SIGKILL);
    end(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "waiting=1 ended=1 pause=the program is quitting sink=the program is quitting");
}

// The system refuses the thread that a connection to the server runs on (a process limit,
// in a child process): opening an output answers why at once, and waits for nothing that
// never comes; once threads are to be had again, the next output opens and plays.
TEST(PulseHost, AConnectionTheSystemGivesNoThreadIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    std::optional<test::PulseServer> server(std::in_place);
    if (!server->ready() || server->add_null_sink("one") < 0) std::_Exit(2);
    // Held to the limit as a user of its own (root is never held to it), to whom the
    // server's folder is given; root is kept in reserve to stop the server, which
    // runs as root, at the end.
    const bool root = ::geteuid() == 0;
    if (!test::refuse_new_threads(server->folder(), test::SavedRoot::Keep)) std::_Exit(3);
    PulseHost host;
    auto open = [&host] {
      return open_audio_output(host, std::make_unique<test::ToneSource>(48000, 440), 500ms,
                               std::make_shared<std::atomic<bool>>(false),
                               std::make_shared<EventCallback>([](AudioEvent) {}));
    };
    // No thread is to be had for a watcher: an open that waited for ever would meet the
    // alarm, and the child would end by it.
    ::alarm(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(test::scaled(20s)).count()));
    auto opened = open();
    ::alarm(0);
    const std::string refused = opened ? std::string("nothing") : opened.error();
    const bool allowed = test::allow_new_threads();
    auto output = open();
    const bool played =
        output && eventually([&] { return (*output)->played_frames() > 4410; }, kServerWait, kServerLook);
    const std::string second = output ? std::string() : " (" + output.error() + ")";
    if (output) close_audio_output(std::move(*output));
    std::fprintf(stderr, "refused=%s allowed=%d played=%d%s\n", refused.c_str(), allowed, played, second.c_str());
    if (root && ::setresuid(0, 0, 0) != 0) std::_Exit(4);
    server.reset();
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "refused=cannot start the PulseAudio main loop: Resource temporarily unavailable allowed=1 played=1");
}

}  // namespace
}  // namespace tamri::audio
