// The audio output pipeline: an AudioSource played on the default output device. The
// pipeline reads 1024-frame chunks, resamples them to the device's rate, and maps the
// stereo frames onto the device's channels; the "audio-feeder" thread keeps a ring of
// device samples filled, napping 5 ms whenever the ring lacks room for a block; the
// device callback converts them to the device's format.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "audio/host.h"
#include "audio/ring.h"
#include "core/expected.h"
#include "runtime/thread.h"

struct soxr;

namespace tamri::audio {

enum class AudioEvent : std::uint8_t { OutputLost = 0, SourceFailed = 1 };

// Called from the device thread and the feeder thread, possibly at once; must not block.
using EventCallback = std::function<void(AudioEvent)>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
enum class OutputStart : std::uint8_t { Playing, Paused };

inline constexpr std::size_t kChunkFrames = 1024;

// The soxr handle, released with the pipeline.
struct SoxrDeleter {
  void operator()(soxr* resampler) const;
};

struct AudioPipeline {
  std::unique_ptr<AudioSource> source;
  unsigned in_channels = 1;
  unsigned out_channels = 1;
  std::vector<float> scratch;
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<float>> outputs;  // resampled chunk, one list per channel
  std::unique_ptr<soxr, SoxrDeleter> resampler;
  std::size_t max_out_frames = kChunkFrames;  // the most frames one chunk can give
};

expected<AudioPipeline, std::string> new_audio_pipeline(std::unique_ptr<AudioSource> source, std::uint32_t out_rate,
                                                        unsigned out_channels);
// Empties `block` and fills it with the next chunk as device frames.
expected<void, std::string> pipeline_next_block(AudioPipeline& pipeline, std::vector<float>& block);
// The most samples one block can hold.
inline std::size_t largest_block(const AudioPipeline& pipeline) {
  return pipeline.max_out_frames * pipeline.out_channels;
}

// Device sample conversions.
std::int16_t to_i16(float x);
std::uint16_t to_u16(float x);
std::int32_t to_i32(float x);

// Device callbacks: take whole frames from the ring, pad with silence, count the frames.
void fill_output_i16(SampleRing& ring, std::span<std::int16_t> buffer, unsigned channels,
                     std::atomic<std::uint64_t>& played);
void fill_output_u16(SampleRing& ring, std::span<std::uint16_t> buffer, unsigned channels,
                     std::atomic<std::uint64_t>& played);
void fill_output_i32(SampleRing& ring, std::span<std::int32_t> buffer, unsigned channels,
                     std::atomic<std::uint64_t>& played);
void fill_output_f32(SampleRing& ring, std::span<float> buffer, unsigned channels, std::atomic<std::uint64_t>& played);

// Ring capacity in samples for a buffer duration on a device.
std::size_t ring_capacity(std::chrono::nanoseconds buffer, std::uint32_t out_rate, unsigned out_channels);

class AudioOutput {
 public:
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  std::uint64_t played_frames() const { return played_->load(std::memory_order_relaxed); }
  std::uint32_t out_rate() const { return out_rate_; }

 private:
  friend expected<std::unique_ptr<AudioOutput>, std::string> open_audio_output(AudioHost&, std::unique_ptr<AudioSource>,
                                                                               std::chrono::nanoseconds, StopFlag,
                                                                               std::shared_ptr<EventCallback>, OutputStart);
  friend expected<void, std::string> pause_audio_output(AudioOutput&);
  friend expected<void, std::string> resume_audio_output(AudioOutput&);
  AudioOutput() = default;

  std::unique_ptr<OutputStream> stream_;
  StopFlag stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> played_;
  runtime::Thread feeder_;
  std::uint32_t out_rate_ = 0;
};

// Opens the host's default output and plays `source` on it from the moment it returns,
// or, with OutputStart::Paused, holds it paused until resume_audio_output: no sound comes
// out and no frame is counted before that.
expected<std::unique_ptr<AudioOutput>, std::string> open_audio_output(AudioHost& host,
                                                                     std::unique_ptr<AudioSource> source,
                                                                     std::chrono::nanoseconds buffer, StopFlag stop,
                                                                     std::shared_ptr<EventCallback> on_event,
                                                                     OutputStart start = OutputStart::Playing);
expected<void, std::string> pause_audio_output(AudioOutput& output);
expected<void, std::string> resume_audio_output(AudioOutput& output);
// Stops the stream and the feeder; raises no event.
void close_audio_output(std::unique_ptr<AudioOutput> output);

}  // namespace tamri::audio
