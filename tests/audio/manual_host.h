// An audio host whose device callback the test drives: any configuration or no device,
// refusals of play and pause, and stream errors on demand.
#pragma once

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "audio/host.h"

namespace tamri::test {

// The host, its devices and its streams hold one Shared block between them, so a test can still
// steer and inspect a stream that the code under test owns. There is one pair of callback slots,
// so the state describes one open stream at a time.
class ManualHost final : public audio::AudioHost {
 public:
  struct Shared {
    // Held while the data and error callbacks run, and not recursive: a callback that called back
    // into the host or its stream would deadlock.
    std::mutex mutex;
    // An empty optional fails default_output_device(); an error inside it lets the device be
    // obtained and fails default_output_config() instead.
    std::optional<expected<audio::StreamConfig, std::string>> device;  // none: no device
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    std::optional<std::string> pause_error;
    audio::DataCallback data;
    audio::ErrorCallback error;
    bool playing = false;
    int plays = 0;  // play() calls that started a stream, over every stream
    int streams_built = 0;
    int streams_open = 0;
  };

  explicit ManualHost(audio::StreamConfig config) { shared_->device = config; }
  ManualHost() = default;

  // Hands out the state unlocked, so set fields before a stream is opened or take the mutex first.
  Shared& shared() { return *shared_; }
  // Affects later default_output_device() calls only; a device already handed out keeps its own
  // copy of the configuration.
  void set_device(std::optional<expected<audio::StreamConfig, std::string>> device) {
    std::lock_guard lock(shared_->mutex);
    shared_->device = std::move(device);
  }

  // One device callback of `samples` samples; empty when no stream plays.
  template <class T>
  std::vector<T> pull(std::size_t samples) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->data || !shared_->playing) return {};
    // Prefilled with 42 so that samples the callback fails to write are not mistaken for silence.
    std::vector<T> buffer(samples, T{42});
    shared_->data(buffer.data(), samples);
    return buffer;
  }
  // The open stream reports an error; false when there is none.
  bool fail_stream(std::string_view text) {
    std::lock_guard lock(shared_->mutex);
    // Works on a paused stream too, as the error callback stays set from building until the stream
    // is destroyed.
    if (!shared_->error) return false;
    shared_->error(text);
    return true;
  }
  bool playing() {
    std::lock_guard lock(shared_->mutex);
    return shared_->data && shared_->playing;
  }
  int streams_open() {
    std::lock_guard lock(shared_->mutex);
    return shared_->streams_open;
  }
  int plays() {
    std::lock_guard lock(shared_->mutex);
    return shared_->plays;
  }

  expected<std::unique_ptr<audio::OutputDevice>, std::string> default_output_device() override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->device) return unexpected(std::string("no output device"));
    return std::unique_ptr<audio::OutputDevice>(std::make_unique<Device>(shared_, *shared_->device));
  }

 private:
  class Stream final : public audio::OutputStream {
   public:
    explicit Stream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Stream() override {
      // Waits for a pull() in progress; later ones find no callback and return empty.
      std::lock_guard lock(shared_->mutex);
      shared_->data = nullptr;
      shared_->error = nullptr;
      shared_->playing = false;
      --shared_->streams_open;
    }
    expected<void, std::string> play() override {
      std::lock_guard lock(shared_->mutex);
      // A refusal returns before the state changes, so neither playing nor plays moves.
      if (shared_->play_error) return unexpected(*shared_->play_error);
      shared_->playing = true;
      ++shared_->plays;
      return {};
    }
    expected<void, std::string> pause() override {
      std::lock_guard lock(shared_->mutex);
      if (shared_->pause_error) return unexpected(*shared_->pause_error);
      shared_->playing = false;
      return {};
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Device final : public audio::OutputDevice {
   public:
    Device(std::shared_ptr<Shared> shared, expected<audio::StreamConfig, std::string> config)
        : shared_(std::move(shared)), config_(std::move(config)) {}
    expected<audio::StreamConfig, std::string> default_output_config() override { return config_; }
    expected<std::unique_ptr<audio::OutputStream>, std::string> build_output_stream(const audio::StreamConfig&,
                                                                                    audio::DataCallback data,
                                                                                    audio::ErrorCallback error) override {
      std::lock_guard lock(shared_->mutex);
      if (shared_->build_error) return unexpected(*shared_->build_error);
      shared_->data = std::move(data);
      shared_->error = std::move(error);
      // A new stream is silent until play(), so pull() returns empty before then.
      shared_->playing = false;
      ++shared_->streams_built;
      ++shared_->streams_open;
      return std::make_unique<Stream>(shared_);
    }

   private:
    std::shared_ptr<Shared> shared_;
    expected<audio::StreamConfig, std::string> config_;
  };

  // Shared ownership lets a stream outlive the host and still update the counts in its destructor.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A sine tone (left) and its half (right), or a ramp of frame numbers, at any rate.
class ToneSource final : public audio::AudioSource {
 public:
  ToneSource(std::uint32_t rate, double frequency, std::shared_ptr<std::atomic<int>> alive = nullptr)
      : rate_(rate), frequency_(frequency), alive_(std::move(alive)) {
    // The counter drops again in the destructor, so a test reading 0 knows the source is gone.
    if (alive_) ++*alive_;
  }
  ~ToneSource() override {
    if (alive_) --*alive_;
  }
  std::uint32_t sample_rate() const override { return rate_; }
  unsigned channels() const override { return 2; }
  expected<void, std::string> read(std::span<float> buffer) override {
    // Negative never fails. After fail_after(2) two reads succeed, then the count stays at 0 and
    // every later read fails.
    if (fail_after_ == 0) return unexpected(std::string("source broke"));
    if (fail_after_ > 0) --fail_after_;
    // frame_ carries over between reads, so the signal runs on unbroken across blocks of different
    // sizes.
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2, ++frame_) {
      // A frequency of 0 selects the ramp: frame 250 gives 0.25 left and 0.125 right, and frame
      // 1000 starts again at 0.
      const float v = frequency_ > 0 ? static_cast<float>(0.5 * std::sin(2 * M_PI * frequency_ * frame_ / rate_))
                                     : static_cast<float>(frame_ % 1000) / 1000.0f;
      buffer[i] = v;
      buffer[i + 1] = v * 0.5f;
    }
    return {};
  }
  // The count is a plain int, so set it before another thread starts reading.
  void fail_after(int reads) { fail_after_ = reads; }

 private:
  std::uint32_t rate_;
  double frequency_;
  std::uint64_t frame_ = 0;
  int fail_after_ = -1;
  std::shared_ptr<std::atomic<int>> alive_;
};

}  // namespace tamri::test
