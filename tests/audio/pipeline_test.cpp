#include "audio/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "audio/manual_host.h"
#include "support/capture_sink.h"
#include "support/eventually.h"
#include "support/time_scale.h"

namespace tamri::audio {
namespace {

using test::ManualHost;
using test::ToneSource;

TEST(AudioConversion, DeviceFormats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    float x;
    std::int16_t i16;
    std::uint16_t u16;
    std::int32_t i32;
  };
  const Row rows[] = {
      {0.0f, 0, 32768, 0},
      {1.0f, 32767, 65535, 2147483647},
      {-1.0f, -32768, 0, -2147483647 - 1},
      {0.5f, 16384, 49152, 1073741824},
      {-0.00002f, 0, 32768, -42949},  // fractions drop towards 0
      {3.0f, 32767, 65535, 2147483647},
      {-7.5f, -32768, 0, -2147483647 - 1},
      {inf, 32767, 65535, 2147483647},
      {-inf, -32768, 0, -2147483647 - 1},
      {nan, 0, 32768, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.x);
    EXPECT_EQ(to_i16(row.x), row.i16);
    EXPECT_EQ(to_u16(row.x), row.u16);
    EXPECT_EQ(to_i32(row.x), row.i32);
  }
}

TEST(AudioRing, CapacityFollowsTheBufferWithA4096FrameFloor) {
  EXPECT_EQ(ring_capacity(std::chrono::milliseconds(500), 48000, 2), 48000u);
  EXPECT_EQ(ring_capacity(std::chrono::milliseconds(500), 8000, 1), 4096u);
  EXPECT_EQ(ring_capacity(std::chrono::nanoseconds(1'500'999'999), 1000, 1), 4096u);
  EXPECT_EQ(ring_capacity(std::chrono::seconds(10), 48000, 6), 480000u * 6);
}

TEST(AudioFill, WholeFramesThenSilence) {
  SampleRing ring(4096);
  std::vector<float> samples(501, 0.25f);
  ring.push(samples);
  std::atomic<std::uint64_t> played{0};
  std::vector<std::int16_t> buffer(960, 7);
  fill_output_i16(ring, buffer, 2, played);
  EXPECT_EQ(played.load(), 250u);
  EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 500, 8192), 500);
  EXPECT_EQ(std::count(buffer.begin() + 500, buffer.end(), 0), 460);
  EXPECT_EQ(ring.available(), 1u);

  std::vector<std::uint16_t> unsigned_buffer(4, 7);
  fill_output_u16(ring, unsigned_buffer, 2, played);
  EXPECT_EQ(unsigned_buffer, (std::vector<std::uint16_t>{32768, 32768, 32768, 32768}));
  EXPECT_EQ(played.load(), 250u);
}

// Blocks of a pipeline, as device frames.
std::vector<std::vector<float>> blocks(std::uint32_t in_rate, std::uint32_t out_rate, unsigned out_channels,
                                       int count, double frequency = 0) {
  auto pipeline = new_audio_pipeline(std::make_unique<ToneSource>(in_rate, frequency), out_rate, out_channels);
  EXPECT_TRUE(pipeline);
  std::vector<std::vector<float>> out;
  for (int i = 0; i < count; ++i) {
    std::vector<float> block;
    EXPECT_TRUE(pipeline_next_block(*pipeline, block));
    EXPECT_LE(block.size(), largest_block(*pipeline));
    out.push_back(std::move(block));
  }
  return out;
}

TEST(AudioPipeline, ChannelMapping) {
  // At the device's rate: no resampling, 1024 frames a block.
  for (const auto& block : blocks(48000, 48000, 2, 3)) ASSERT_EQ(block.size(), 2048u);
  const auto mono = blocks(48000, 48000, 1, 1)[0];
  ASSERT_EQ(mono.size(), 1024u);
  const auto stereo = blocks(48000, 48000, 2, 1)[0];
  for (std::size_t i = 0; i < 1024; ++i) EXPECT_FLOAT_EQ(mono[i], (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f);
  const auto six = blocks(48000, 48000, 6, 1)[0];
  ASSERT_EQ(six.size(), 6144u);
  for (std::size_t i = 0; i < 1024; ++i) {
    EXPECT_EQ(six[6 * i], stereo[2 * i]);
    EXPECT_EQ(six[6 * i + 1], stereo[2 * i + 1]);
    for (int c = 2; c < 6; ++c) EXPECT_EQ(six[6 * i + c], 0.0f);
  }
}

TEST(AudioPipeline, ResamplingKeepsTheToneAndTheLength) {
  const int chunks = 200;
  std::vector<float> left;
  for (const auto& block : blocks(44100, 48000, 2, chunks, 1000.0))
    for (std::size_t i = 0; i < block.size(); i += 2) left.push_back(block[i]);
  // The frames that went in, at the new rate, less what the filter still holds.
  const double expected_frames = chunks * 1024.0 * 48000 / 44100;
  EXPECT_LE(left.size(), static_cast<std::size_t>(expected_frames) + 1);
  EXPECT_GE(left.size(), static_cast<std::size_t>(expected_frames) - 4096);
  // Upward zero crossings over the second half: 1000 per second of output.
  const std::size_t from = left.size() / 2;
  int crossings = 0;
  for (std::size_t i = from + 1; i < left.size(); ++i) crossings += left[i - 1] < 0 && left[i] >= 0;
  const double seconds = static_cast<double>(left.size() - from) / 48000;
  EXPECT_NEAR(crossings / seconds, 1000.0, 2.0);
}

TEST(AudioPipeline, ZeroRateIsRefused) {
  auto pipeline = new_audio_pipeline(std::make_unique<ToneSource>(0, 0), 48000, 2);
  ASSERT_FALSE(pipeline);
}

struct Events {
  std::mutex mutex;
  std::vector<AudioEvent> seen;
  std::shared_ptr<EventCallback> callback() {
    return std::make_shared<EventCallback>([this](AudioEvent e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
    });
  }
  std::vector<AudioEvent> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

StopFlag new_stop() { return std::make_shared<std::atomic<bool>>(false); }

using test::eventually;

TEST(AudioOutput, PlaysFromTheRingAndCountsFrames) {
  test::ScopedCapture logs;
  ManualHost host(StreamConfig{2, 48000, SampleFormat::F32});
  Events events;
  auto output = open_audio_output(host, std::make_unique<ToneSource>(48000, 0), std::chrono::milliseconds(500),
                                  new_stop(), events.callback());
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ((*output)->out_rate(), 48000u);
  EXPECT_TRUE(host.playing());
  // The feeder fills the ring; once it has, a callback gets sound.
  std::vector<float> got;
  ASSERT_TRUE(eventually([&] {
    got = host.pull<float>(960);
    return got.size() == 960 && got[958] != 0.0f;
  }));
  EXPECT_EQ((*output)->played_frames() % 480, 0u);
  ASSERT_TRUE(pause_audio_output(**output));
  EXPECT_TRUE(host.pull<float>(960).empty());
  ASSERT_TRUE(resume_audio_output(**output));
  const auto before = (*output)->played_frames();
  host.pull<float>(960);
  EXPECT_EQ((*output)->played_frames(), before + 480);
  close_audio_output(std::move(*output));
  EXPECT_EQ(host.streams_open(), 0);
  EXPECT_TRUE(events.get().empty());
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "audio output open out_rate=48000 channels=2"), lines.end());
}

// How often the thread named `name` in this process has given up the processor so far,
// or -1 when there is no such thread.
long voluntary_switches(std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    if (!std::getline(comm, found) || found != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

// The feeder sleeps while the device takes nothing (no timer wakes it), wakes once the
// device has taken enough for a refill, and keeps the sound continuous throughout.
TEST(AudioOutput, FeederRunsOnlyWhenTheDeviceHasTakenEnough) {
  ManualHost host(StreamConfig{2, 48000, SampleFormat::F32});
  Events events;
  auto output = open_audio_output(host, std::make_unique<ToneSource>(48000, 0), std::chrono::milliseconds(500),
                                  new_stop(), events.callback());
  ASSERT_TRUE(output) << output.error();
  std::vector<float> got;
  ASSERT_TRUE(eventually([&] {
    got = host.pull<float>(960);
    return got.size() == 960 && got[958] != 0.0f;
  }));
  // Nothing taken: the feeder stays asleep (a napping loop would wake some 20 times in
  // 100 ms; the look lasts longer on a busy machine, as everything else does).
  const long before = voluntary_switches("audio-feeder");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(tamri::test::scaled(std::chrono::milliseconds(100)));
  EXPECT_LE(voluntary_switches("audio-feeder") - before, 1);

  // Three rings' worth taken in device-sized pieces: every frame played continues the
  // source's ramp, so the feeder has woken, refilled in order and lost nothing.
  auto ramp = [](std::uint64_t frame) { return static_cast<float>(frame % 1000) / 1000.0f; };
  std::uint64_t next = static_cast<std::uint64_t>(std::lround(got[958] * 1000.0f)) + 1;
  std::uint64_t frames = 0;
  bool in_order = true;
  ASSERT_TRUE(eventually(
      [&] {
        const auto played = (*output)->played_frames();
        const auto buffer = host.pull<float>(960);
        const auto real = (*output)->played_frames() - played;
        for (std::uint64_t i = 0; i < real && in_order; ++i, ++next, ++frames) in_order = buffer[2 * i] == ramp(next);
        return !in_order || frames >= 3 * 24000;
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(in_order) << "frame " << frames;
  close_audio_output(std::move(*output));
  EXPECT_TRUE(events.get().empty());
}

TEST(AudioOutput, OpeningFailures) {
  Events events;
  {
    ManualHost none;
    auto output = open_audio_output(none, std::make_unique<ToneSource>(48000, 0), std::chrono::milliseconds(500),
                                    new_stop(), events.callback());
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), "no output device");
  }
  {
    ManualHost broken;
    broken.set_device(unexpected(std::string("device busy")));
    auto output = open_audio_output(broken, std::make_unique<ToneSource>(48000, 0), std::chrono::milliseconds(500),
                                    new_stop(), events.callback());
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), "device busy");
  }
  {
    // The feeder has started by the time the format is refused; it stops without an event
    // and the source goes with it.
    ManualHost f64(StreamConfig{2, 48000, SampleFormat::F64});
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto output = open_audio_output(f64, std::make_unique<ToneSource>(48000, 0, alive),
                                    std::chrono::milliseconds(500), new_stop(), events.callback());
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), "unsupported sample format F64");
    EXPECT_EQ(alive->load(), 0);
  }
  {
    ManualHost refusing(StreamConfig{2, 48000, SampleFormat::I16});
    refusing.shared().play_error = "play refused";
    auto output = open_audio_output(refusing, std::make_unique<ToneSource>(48000, 0), std::chrono::milliseconds(500),
                                    new_stop(), events.callback());
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), "play refused");
    EXPECT_EQ(refusing.streams_open(), 0);
  }
  EXPECT_TRUE(events.get().empty());
}

TEST(AudioOutput, EveryStreamErrorIsReported) {
  test::ScopedCapture logs;
  ManualHost host(StreamConfig{2, 44100, SampleFormat::I32});
  Events events;
  auto output = open_audio_output(host, std::make_unique<ToneSource>(48000, 0), std::chrono::milliseconds(500),
                                  new_stop(), events.callback());
  ASSERT_TRUE(output) << output.error();
  host.fail_stream("device unplugged");
  host.fail_stream("device unplugged");
  EXPECT_EQ(events.get(), (std::vector<AudioEvent>{AudioEvent::OutputLost, AudioEvent::OutputLost}));
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "audio output error error=device unplugged"), 2);
  close_audio_output(std::move(*output));
}

TEST(AudioOutput, FailingSourceRaisesOneEvent) {
  test::ScopedCapture logs;
  ManualHost host(StreamConfig{1, 48000, SampleFormat::U16});
  Events events;
  auto source = std::make_unique<ToneSource>(48000, 0);
  source->fail_after(2);
  auto output = open_audio_output(host, std::move(source), std::chrono::milliseconds(500), new_stop(),
                                  events.callback());
  ASSERT_TRUE(output) << output.error();
  ASSERT_TRUE(eventually([&] { return !events.get().empty(); }));
  // What was fed still plays, then silence.
  EXPECT_EQ(host.pull<std::uint16_t>(2048).size(), 2048u);
  EXPECT_EQ((*output)->played_frames(), 2048u);
  close_audio_output(std::move(*output));
  EXPECT_EQ(events.get(), std::vector<AudioEvent>{AudioEvent::SourceFailed});
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "audio source ended error=source broke"), 1);
}

}  // namespace
}  // namespace tamri::audio
