// The stall watch of one HTTPS transfer: the answer stalls when none of its bytes has
// come for the whole limit, counted from the request going out or from the last byte.
#pragma once

#include <chrono>

namespace tamri::platform {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StallWatch(std::chrono::milliseconds limit) : limit_(limit) {}

  // The request goes out (again, after a redirect): the watch starts afresh.
  void start(Clock::time_point now) { last_ = now; }
  // Bytes of the answer arrived.
  void progress(Clock::time_point now) { last_ = now; }

  bool stalled(Clock::time_point now) const { return now - last_ >= limit_; }
  // How long the answer may still stay silent (zero once it has stalled).
  Clock::duration left(Clock::time_point now) const {
    const auto silent = now - last_;
    return silent >= limit_ ? Clock::duration::zero() : limit_ - silent;
  }

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace tamri::platform
