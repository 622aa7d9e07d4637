// A wait-free single-producer single-consumer ring of samples: the only path between
// the feeder thread and the device callback, so neither ever waits for the other.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace tamri::audio {

class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : capacity_(capacity), data_(new float[capacity]()) {}

  // Samples the consumer may take.
  std::size_t available() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }
  // Room the producer may fill.
  std::size_t free_space() const { return capacity_ - available(); }

  // Producer: writes as much of `samples` as fits; returns how many were written.
  std::size_t push(std::span<const float> samples) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t n = std::min(samples.size(), capacity_ - (tail - head));
    for (std::size_t i = 0; i < n; ++i) data_[(tail + i) % capacity_] = samples[i];
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  // Consumer: hands up to `n` samples, in order, to `take(sample)`; returns the count.
  template <class Take>
  std::size_t pop(std::size_t n, Take&& take) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    n = std::min(n, tail - head);
    for (std::size_t i = 0; i < n; ++i) take(data_[(head + i) % capacity_]);
    head_.store(head + n, std::memory_order_release);
    return n;
  }

 private:
  const std::size_t capacity_;
  std::unique_ptr<float[]> data_;
  // Counters only grow; their difference is the fill level.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace tamri::audio
