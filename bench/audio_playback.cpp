// What playing a soundscape costs the processor, against the audio device alone, in the
// same run: a private PulseAudio server with a null sink (which takes audio at the pace
// of a real device), and in turn
//   - the device alone: a playback stream on the default output whose callback hands
//     over silence, nothing else running;
//   - the whole playback path: the soundscape player playing a looping AAC track there
//     (its thread, the feeder thread that decodes, loops, resamples and maps channels,
//     and the device callback).
// Each repetition measures one pair (the order alternates) over the same stretch of
// playback, counting the process's CPU time while the benchmark's own thread sleeps.
// Counters, in % of one core: each side, and the playback's cost above the device alone
// (the goal is below 1), printed last; the process's wake-ups per second beside them.
// The feeder naps 5 ms at a time while the ring lacks room for a block, whatever the
// device takes, so the playback side wakes some 200 times a second more than the device
// alone: most of its cost above it.
// Repetitions give the median and the spread (standard deviation, minimum, maximum).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "repetitions.h"
#include "track_file.h"
#include "audio/pulse_host.h"
#include "audio/pulse_server.h"
#include "soundscape/loop_info.h"
#include "soundscape/player.h"

namespace {

using namespace tamri;
using namespace std::chrono_literals;

class NoEvents final : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// A 20 s 44.1 kHz stereo track, made once with FFmpeg's AAC encoder: the player resamples
// it to the sink's 48 kHz, as it does for the shipped tracks.
const std::filesystem::path& track() {
  static const bench::TrackFile file(
      "tamri-bench-playback",
      "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*220*t)+0.1*random(0)|0.3*sin(2*PI*330*t):"
      "s=44100:d=20' -c:a aac -b:a 160k");
  return file.path();
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Times any thread of this process gave up the processor so far (each a wake-up after).
long process_switches() {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

struct Cost {
  double core_percent = 0;
  double wakeups_per_second = 0;
};

// The process's cost over `span` of what runs now, after `settle` for it to reach its
// steady pace.
Cost measure(std::chrono::milliseconds settle, std::chrono::milliseconds span) {
  std::this_thread::sleep_for(settle);
  const double cpu = process_cpu_seconds();
  const long switches = process_switches();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {(process_cpu_seconds() - cpu) / seconds * 100, static_cast<double>(process_switches() - switches) / seconds};
}

expected<Cost, std::string> device_alone(std::chrono::milliseconds settle, std::chrono::milliseconds span) {
  audio::PulseHost host;
  auto opened = host.default_output_device();
  if (!opened) return unexpected(opened.error());
  auto& device = *opened;
  auto config = device->default_output_config();
  if (!config) return unexpected(config.error());
  const std::size_t width = config->format == audio::SampleFormat::I16 ? 2 : 4;
  auto stream = device->build_output_stream(
      *config, [width](void* buffer, std::size_t samples) { std::memset(buffer, 0, samples * width); },
      [](std::string_view) {});
  if (!stream) return unexpected(stream.error());
  if (auto played = (*stream)->play(); !played) return unexpected(played.error());
  return measure(settle, span);
}

expected<Cost, std::string> whole_playback(std::chrono::milliseconds settle, std::chrono::milliseconds span) {
  const auto loop = soundscape::read_loop_info(track());
  if (!loop) return unexpected(loop.error());
  soundscape::PlayerOptions options;
  options.host = std::make_shared<audio::PulseHost>();
  auto player = soundscape::Player::start(std::make_shared<NoEvents>(), options);
  if (!player) return unexpected("the player did not start: " + player.error().message());
  (*player)->send(soundscape::player_command::Play{{"bench", track(), *loop}, nullptr});
  for (int i = 0; i < 1000 && !(*player)->snapshot().playing; ++i) std::this_thread::sleep_for(5ms);
  if (!(*player)->snapshot().playing) return unexpected(std::string("the track did not start"));
  auto cost = measure(settle, span);
  if (!(*player)->snapshot().playing) return unexpected(std::string("the track stopped"));
  return cost;
}

void BM_PlaybackAboveDeviceAlone(benchmark::State& state) {
  test::PulseServer server;
  if (!server.ready() || server.add_null_sink("bench") < 0 || !server.set_default("bench")) {
    state.SkipWithError("no private PulseAudio server with a null sink");
    return;
  }
  (void)track();
  const auto span = std::chrono::milliseconds(state.range(0));
  const auto settle = 1000ms;
  static int pair = 0;
  Cost device, playback;
  for (auto _ : state) {
    const bool device_first = pair++ % 2 == 0;
    expected<Cost, std::string> first = device_first ? device_alone(settle, span) : whole_playback(settle, span);
    expected<Cost, std::string> second = device_first ? whole_playback(settle, span) : device_alone(settle, span);
    if (!first || !second) {
      state.SkipWithError((!first ? first.error() : second.error()).c_str());
      return;
    }
    device = device_first ? *first : *second;
    playback = device_first ? *second : *first;
  }
  state.counters["device_alone_core_pct"] = device.core_percent;
  state.counters["device_alone_wakeups_per_s"] = device.wakeups_per_second;
  state.counters["playback_core_pct"] = playback.core_percent;
  state.counters["playback_wakeups_per_s"] = playback.wakeups_per_second;
  state.counters["rise_over_device_core_pct"] = playback.core_percent - device.core_percent;
}

BENCHMARK(BM_PlaybackAboveDeviceAlone)
    ->Arg(5000)  // ms of playback measured per side
    ->Apply(tamri::bench::repetitions<7>);

}  // namespace
