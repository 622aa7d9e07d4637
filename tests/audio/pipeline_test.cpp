#include "audio/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <string>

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
  std::vector<std::vector<float>> out;
  if (!pipeline) {
    ADD_FAILURE() << "no pipeline";
    return out;
  }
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

// A source that counts the chunks read from it.
class CountingSource final : public AudioSource {
 public:
  CountingSource(std::unique_ptr<AudioSource> inner, std::shared_ptr<std::atomic<int>> reads)
      : inner_(std::move(inner)), reads_(std::move(reads)) {}
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  unsigned channels() const override { return inner_->channels(); }
  expected<void, std::string> read(std::span<float> buffer) override {
    ++*reads_;
    return inner_->read(buffer);
  }

 private:
  std::unique_ptr<AudioSource> inner_;
  std::shared_ptr<std::atomic<int>> reads_;
};

// True while the "audio-feeder" thread of this process sleeps (its state in /proc is S):
// it makes no system call between a read from its source and its write to the ring, so
// once it has read a block and sleeps, that block is in the ring.
bool feeder_asleep() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "audio-feeder") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');  // the state follows the name in parentheses
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
  }
  return false;
}

// The feeder tops the ring up as soon as the device has made room for one more block,
// napping meanwhile, and a closing ends it promptly even while it naps on a paused stream.
TEST(AudioOutput, FeederTopsUpTheRingOnceABlockFitsAndEndsOnClose) {
  ManualHost host(StreamConfig{2, 48000, SampleFormat::F32});
  Events events;
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto output = open_audio_output(
      host, std::make_unique<CountingSource>(std::make_unique<ToneSource>(48000, 0), reads),
      std::chrono::milliseconds(500), new_stop(), events.callback());
  ASSERT_TRUE(output) << output.error();
  // A ring of 48000 samples takes 23 blocks of 2048; 896 samples stay free.
  ASSERT_TRUE(eventually([&] { return reads->load() == 23 && feeder_asleep(); })) << reads->load();
  // 1152 samples taken: exactly one more block fits, and the feeder makes it.
  ASSERT_EQ(host.pull<float>(1152).size(), 1152u);
  EXPECT_TRUE(eventually([&] { return reads->load() == 24; })) << reads->load();

  // Paused, the device takes nothing and the feeder naps on a full ring; closing still
  // ends it at its next look at the stop flag (the bound only guards against a hang).
  ASSERT_TRUE(pause_audio_output(**output));
  const auto start = std::chrono::steady_clock::now();
  close_audio_output(std::move(*output));
  EXPECT_LT(std::chrono::steady_clock::now() - start, tamri::test::scaled(std::chrono::seconds(5)));
  EXPECT_EQ(reads->load(), 24);
  EXPECT_TRUE(events.get().empty());
}

// The device takes three rings' worth in device-sized pieces: every frame played
// continues the source's ramp, so the feeder kept the ring fed, in order, losing nothing.
TEST(AudioOutput, RingStaysFedInOrder) {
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
