// The output pipeline: resampling with libsoxr, the feeder thread and the device
// callbacks.
#include "audio/pipeline.h"

#include <soxr.h>

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "logging/log.h"
#include "runtime/thread.h"

namespace tamri::audio {
namespace {

// Moves sound from a source to the device through two threads that meet at a ring. The feeder
// thread owns the pipeline and pushes whole blocks of device-channel floats; the device callback
// pops whole frames, converts them and counts them. Opening builds the pipeline, the ring, the
// feeder and then the stream, and the output's destructor undoes this for a close and for a failed
// opening alike. The stop flag ends the feeder, and the shared event callback reports a lost
// output or a failed source.
constexpr std::string_view kLogTarget = "tamri_app_lib::audio";
// How long the feeder sleeps when the ring lacks room for a block; it also bounds how
// long a closing waits for the feeder to see the stop flag.
constexpr auto kFeederNap = std::chrono::milliseconds(5);
// A floor for short buffers: at 48000 Hz it is about 85 ms, four chunks of 1024 frames when no
// resampling is needed.
constexpr std::size_t kMinRingFrames = 4096;

using logging::field;

// Body of the feeder thread, which owns the pipeline by value. It ends on the stop flag or on the
// first error from the pipeline; there is no retry.
void run_audio_feeder(AudioPipeline pipeline, std::shared_ptr<SampleRing> ring, StopFlag stop,
                      std::shared_ptr<EventCallback> on_event) {
  const std::size_t need = largest_block(pipeline);
  std::vector<float> block;
  block.reserve(need);
  for (;;) {
    if (stop->load(std::memory_order_acquire)) break;
    // Waits for room for the largest possible block, because the size of the next one is known
    // only after resampling.
    if (ring->free_space() < need) {
      std::this_thread::sleep_for(kFeederNap);
      continue;
    }
    if (auto made = pipeline_next_block(pipeline, block); !made) {
      TLOG_WARN("audio source ended", logging::display("error", made.error()));
      break;
    }
    // Always fits: there was room for the largest block and the consumer only makes more.
    ring->push(block);
  }
  block = {};
  pipeline = {};  // the source and its file go now
  // The flag is read again because a close may arrive while a read is failing; a closing output
  // must not report a failed source.
  if (!stop->load(std::memory_order_acquire)) (*on_event)(AudioEvent::SourceFailed);
}

// Shared body of the device callbacks. With 2 channels, 7 samples in the ring and a buffer of 10,
// n is 6: three frames are played and counted, four samples become silence, and the odd sample
// stays for the next call. `channels` must not be zero.
template <class T, class Convert>
void fill(SampleRing& ring, std::span<T> buffer, unsigned channels, std::atomic<std::uint64_t>& played, T silence,
          Convert convert) {
  const std::size_t len = buffer.size();
  const std::size_t n = std::min(ring.available(), len) / channels * channels;
  T* out = buffer.data();
  ring.pop(n, [&out, &convert](float x) { *out++ = convert(x); });
  // An underrun is heard as silence and left out of `played`, so the count follows the source and
  // not the clock.
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), silence);
  played.fetch_add(n / channels, std::memory_order_relaxed);
}

}  // namespace

// Defined here so that the header needs only a forward declaration of soxr.
void SoxrDeleter::operator()(soxr* resampler) const { soxr_delete(resampler); }

std::int16_t to_i16(float x) {
  // Clamped before the conversion: an out-of-range or NaN float converted to an
  // integer has no defined value.
  if (std::isnan(x)) return 0;
  // 1.0 scales to 32768, one more than the type holds, and is clamped to 32767; -1.0 gives -32768
  // exactly.
  const double v = std::clamp(static_cast<double>(x) * 32768.0, -32768.0, 32767.0);
  return static_cast<std::int16_t>(v);
}

// Flipping the top bit shifts the signed range up by 32768: -32768 becomes 0, 0 becomes 32768 and
// 32767 becomes 65535.
std::uint16_t to_u16(float x) { return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(x)) ^ 0x8000u); }

std::int32_t to_i32(float x) {
  if (std::isnan(x)) return 0;
  // The clamp needs double: 2147483647 has no exact float, and the nearest one, 2147483648, would
  // overflow the conversion.
  const double v = std::clamp(static_cast<double>(x) * 2147483648.0, -2147483648.0, 2147483647.0);
  return static_cast<std::int32_t>(v);
}

void fill_output_i16(SampleRing& ring, std::span<std::int16_t> buffer, unsigned channels,
                     std::atomic<std::uint64_t>& played) {
  fill(ring, buffer, channels, played, std::int16_t{0}, to_i16);
}
void fill_output_u16(SampleRing& ring, std::span<std::uint16_t> buffer, unsigned channels,
                     std::atomic<std::uint64_t>& played) {
  // Silence for unsigned samples is the midpoint, the same value to_u16 gives for 0.0.
  fill(ring, buffer, channels, played, std::uint16_t{32768}, to_u16);
}
void fill_output_i32(SampleRing& ring, std::span<std::int32_t> buffer, unsigned channels,
                     std::atomic<std::uint64_t>& played) {
  fill(ring, buffer, channels, played, std::int32_t{0}, to_i32);
}
void fill_output_f32(SampleRing& ring, std::span<float> buffer, unsigned channels, std::atomic<std::uint64_t>& played) {
  // Floats pass through unclamped, so values beyond 1.0 reach the device as they are.
  fill(ring, buffer, channels, played, 0.0f, [](float x) { return x; });
}

std::size_t ring_capacity(std::chrono::nanoseconds buffer, std::uint32_t out_rate, unsigned out_channels) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(buffer.count(), 0));
  // Whole milliseconds, the rest dropped: 2,500,000,000 ns gives 2 * 1000 + 500 = 2500.
  const std::uint64_t buffer_ms = ns / 1'000'000'000 * 1000 + ns % 1'000'000'000 / 1'000'000;
  // The product can exceed 64 bits for a huge duration, hence the 128-bit step. 2500 ms at 48000
  // Hz gives 120000 frames, or 240000 samples in stereo.
  const auto frames = static_cast<std::uint64_t>(static_cast<unsigned __int128>(buffer_ms) * out_rate / 1000);
  return static_cast<std::size_t>(std::max(frames, std::uint64_t{kMinRingFrames}) * out_channels);
}

expected<AudioPipeline, std::string> new_audio_pipeline(std::unique_ptr<AudioSource> source, std::uint32_t out_rate,
                                                        unsigned out_channels) {
  AudioPipeline p;
  const std::uint32_t in_rate = source->sample_rate();
  p.in_channels = std::max(source->channels(), 1u);
  p.out_channels = std::max(out_channels, 1u);
  // With equal rates no resampler is made: the input lists are used directly and max_out_frames
  // stays at kChunkFrames.
  if (in_rate != out_rate) {
    if (in_rate == 0 || out_rate == 0) return unexpected(std::string("invalid sample rate"));
    soxr_error_t error = nullptr;
    // The split formats take one array per channel, which is why inputs and outputs are lists of
    // channels.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t resampler = soxr_create(in_rate, out_rate, p.in_channels, &error, &io, &quality, nullptr);
    if (error || !resampler) {
      if (resampler) soxr_delete(resampler);
      return unexpected(std::string(error ? error : "resampler unavailable"));
    }
    p.resampler.reset(resampler);
    // Our bound on one chunk's output: the exact ratio rounded up, plus slack for the
    // filter's phase; soxr keeps anything beyond it for the next call.
    p.max_out_frames = static_cast<std::size_t>((std::uint64_t{kChunkFrames} * out_rate + in_rate - 1) / in_rate) + 16;
    // From 44100 to 48000 Hz a chunk gives at most 1115 frames by ratio, 1131 with the slack. soxr
    // writes straight into these lists, so they must have that full size.
    p.outputs.assign(p.in_channels, std::vector<float>(p.max_out_frames));
  }
  p.scratch.assign(kChunkFrames * p.in_channels, 0.0f);
  p.inputs.assign(p.in_channels, std::vector<float>(kChunkFrames));
  p.source = std::move(source);
  return p;
}

// A failure at any step returns before `block` is cleared, so the caller's block then still holds
// the previous chunk.
expected<void, std::string> pipeline_next_block(AudioPipeline& p, std::vector<float>& block) {
  TAMRI_TRY(p.source->read(p.scratch));
  for (std::size_t i = 0; i < kChunkFrames; ++i)
    for (unsigned k = 0; k < p.in_channels; ++k) p.inputs[k][i] = p.scratch[i * p.in_channels + k];

  const std::vector<std::vector<float>>* lists = &p.inputs;
  std::size_t frames = kChunkFrames;
  if (p.resampler) {
    const void* in[16];
    void* out[16];
    // Must come before the loop below, which would otherwise write past the 16 pointers.
    if (p.in_channels > 16) return unexpected(std::string("too many channels"));
    for (unsigned k = 0; k < p.in_channels; ++k) {
      in[k] = p.inputs[k].data();
      out[k] = p.outputs[k].data();
    }
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    if (soxr_error_t error =
            soxr_process(p.resampler.get(), in, kChunkFrames, &in_done, out, p.max_out_frames, &out_done))
      return unexpected(std::string(error));
    // Input left over would be lost, as the next call overwrites the lists. Fewer output frames
    // than the bound, even none while the filter fills, are normal.
    if (in_done != kChunkFrames || out_done > p.max_out_frames)
      return unexpected(std::string("resampler did not take the whole chunk"));
    lists = &p.outputs;
    frames = out_done;
  }

  block.clear();
  const auto& left = (*lists)[0];
  // A mono source supplies both sides from its one channel; source channels after the second are
  // not played.
  const auto& right = (*lists)[p.in_channels >= 2 ? 1 : 0];
  for (std::size_t i = 0; i < frames; ++i) {
    if (p.out_channels == 1) {
      // The average keeps a mono source at its level, as (x + x) * 0.5 is x.
      block.push_back((left[i] + right[i]) * 0.5f);
    } else {
      block.push_back(left[i]);
      block.push_back(right[i]);
      // Device channels after the first two stay silent: a six-channel frame is left, right and
      // four zeros.
      for (unsigned c = 2; c < p.out_channels; ++c) block.push_back(0.0f);
    }
  }
  return {};
}

// The flag goes up first so the feeder can finish while the stream is torn down. The join may last
// one nap or one source read. The event callback must not destroy the output itself: it runs on
// the feeder or device thread, and a thread cannot wait for its own end.
AudioOutput::~AudioOutput() {
  if (stop_) stop_->store(true, std::memory_order_release);
  stream_.reset();
  if (feeder_.joinable()) feeder_.join();
}

expected<std::unique_ptr<AudioOutput>, std::string> open_audio_output(AudioHost& host,
                                                                     std::unique_ptr<AudioSource> source,
                                                                     std::chrono::nanoseconds buffer, StopFlag stop,
                                                                     std::shared_ptr<EventCallback> on_event,
                                                                     OutputStart start) {
  const auto device = TAMRI_TRY(host.default_output_device());
  const auto config = TAMRI_TRY(device->default_output_config());
  const unsigned out_channels = std::max<unsigned>(config.channels, 1);
  auto pipeline = TAMRI_TRY(new_audio_pipeline(std::move(source), config.sample_rate, out_channels));

  // The ring never holds less than the largest block, so the feeder always finds room.
  auto ring = std::make_shared<SampleRing>(
      std::max(ring_capacity(buffer, config.sample_rate, out_channels), largest_block(pipeline)));
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<AudioOutput> output(new AudioOutput());
  output->stop_ = stop;
  output->played_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  output->out_rate_ = config.sample_rate;
  // Started before the stream exists, so the ring can begin to fill while the device is being set
  // up.
  auto feeder = runtime::start_thread("audio-feeder",
                                      [pipeline = std::move(pipeline), ring, stop, on_event]() mutable {
                                        run_audio_feeder(std::move(pipeline), ring, stop, on_event);
                                      });
  if (!feeder) return unexpected(feeder.error().message());
  output->feeder_ = std::move(*feeder);

  // From here a failure stops the feeder (the destructor) before it is returned.
  DataCallback data;
  auto played = output->played_;
  switch (config.format) {
    case SampleFormat::I16:
      // `n` counts samples, not frames. The captured shared pointers keep the ring and the counter
      // alive as long as the stream holds the callback.
      data = [ring, played, out_channels](void* b, std::size_t n) {
        fill_output_i16(*ring, {static_cast<std::int16_t*>(b), n}, out_channels, *played);
      };
      break;
    case SampleFormat::U16:
      data = [ring, played, out_channels](void* b, std::size_t n) {
        fill_output_u16(*ring, {static_cast<std::uint16_t*>(b), n}, out_channels, *played);
      };
      break;
    case SampleFormat::I32:
      data = [ring, played, out_channels](void* b, std::size_t n) {
        fill_output_i32(*ring, {static_cast<std::int32_t*>(b), n}, out_channels, *played);
      };
      break;
    case SampleFormat::F32:
      data = [ring, played, out_channels](void* b, std::size_t n) {
        fill_output_f32(*ring, {static_cast<float*>(b), n}, out_channels, *played);
      };
      break;
    default:
      return unexpected("unsupported sample format " + std::string(sample_format_name(config.format)));
  }
  // This only reports. The feeder runs on, napping once the ring is full, until the owner closes
  // the output.
  ErrorCallback on_error = [on_event](std::string_view error) {
    TLOG_WARN("audio output error", logging::display("error", error));
    (*on_event)(AudioEvent::OutputLost);
  };
  // The stream is built paused.
  output->stream_ = TAMRI_TRY(device->build_output_stream(config, std::move(data), std::move(on_error)));
  if (start == OutputStart::Playing) TAMRI_TRY(output->stream_->play());
  TLOG_INFO("audio output open", field("out_rate", config.sample_rate), field("channels", out_channels));
  return output;
}

// Only the stream pauses: the feeder still tops up the ring, so resuming starts from samples
// already buffered.
expected<void, std::string> pause_audio_output(AudioOutput& output) { return output.stream_->pause(); }
expected<void, std::string> resume_audio_output(AudioOutput& output) { return output.stream_->play(); }

// Takes ownership, and returns once the stream is gone and the feeder has been joined.
void close_audio_output(std::unique_ptr<AudioOutput> output) { output.reset(); }

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

}  // namespace tamri::audio
