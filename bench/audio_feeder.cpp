// The audio path's parts on their own: the feeder path's work (decode, loop, resample
// 44.1 → 48 kHz, map to the device's channels) as seconds of device audio made per
// second of CPU time, and the device callback moving one 10 ms buffer per call. What a
// playing track costs as a whole, threads and wake-ups included, against the device
// alone, is bench_audio_playback's figure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "track_file.h"
#include "audio/pipeline.h"
#include "soundscape/loop_info.h"
#include "soundscape/source.h"

namespace {

using namespace tamri;

// A 10 s 44.1 kHz stereo track, made once with FFmpeg's AAC encoder.
const std::filesystem::path& track() {
  static const bench::TrackFile file(
      "tamri-bench",
      "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=44100:d=10' "
      "-c:a aac -aac_pns 0 -b:a 128k");
  return file.path();
}

void BM_FeederPath(benchmark::State& state) {
  const auto loop = soundscape::read_loop_info(track());
  if (!loop) {
    state.SkipWithError(loop.error().c_str());
    return;
  }
  auto source = soundscape::open_looping_source(track(), *loop, 0);
  auto pipeline = audio::new_audio_pipeline(std::move(*source), 48000, 2);
  std::vector<float> block;
  block.reserve(audio::largest_block(*pipeline));
  double audio_seconds = 0;
  for (auto _ : state) {
    if (!audio::pipeline_next_block(*pipeline, block)) std::abort();
    audio_seconds += static_cast<double>(block.size() / 2) / 48000.0;
    benchmark::DoNotOptimize(block.data());
  }
  // Seconds of device audio made per second of CPU time.
  state.counters["audio_s_per_cpu_s"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeederPath);

template <class T, void (*Fill)(audio::SampleRing&, std::span<T>, unsigned, std::atomic<std::uint64_t>&)>
void BM_DeviceCallback(benchmark::State& state) {
  audio::SampleRing ring(48000);
  std::vector<float> feed(960, 0.25f);
  std::vector<T> buffer(960);  // 10 ms of stereo at 48 kHz
  std::atomic<std::uint64_t> played{0};
  for (auto _ : state) {
    state.PauseTiming();
    ring.push(feed);
    state.ResumeTiming();
    Fill(ring, buffer, 2, played);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_DeviceCallback<float, audio::fill_output_f32>)->Name("BM_DeviceCallback/f32");
BENCHMARK(BM_DeviceCallback<std::int16_t, audio::fill_output_i16>)->Name("BM_DeviceCallback/i16");

}  // namespace
