// A settable clock and a recorder of standard-error text for the log tests.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "logging/daily_file.h"

namespace tamri::test {

struct FakeClock {
  // Atomic because a log's writer thread may read the time while the test sets it.
  std::atomic<std::chrono::system_clock::time_point> now{};
  void set(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    using namespace std::chrono;
    now = sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
  }
  logging::Clock clock() {
    // Captures this, so the FakeClock must outlive whatever holds the returned function.
    return [this] { return now.load(); };
  }
};

struct TextRecorder {
  std::mutex mutex;
  std::string text;
  logging::TextOut out() {
    return [this](std::string_view s) {
      std::lock_guard lock(mutex);
      text += s;
    };
  }
  // Returns a copy made under the lock, so a test can check it while other threads still append.
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

}  // namespace tamri::test
