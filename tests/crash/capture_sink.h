// Records emitted log lines in memory, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/log.h"

namespace tamri::test {

class CaptureSink : public logging::Sink {
 public:
  bool enabled(logging::Level, std::string_view) const noexcept override { return true; }
  void write(logging::Level, std::string_view, std::string_view message,
             std::initializer_list<logging::Field> fields) noexcept override {
    std::lock_guard lock(mutex_);
    std::string line(message);
    for (const auto& f : fields) line += " " + std::string(f.name) + "=" + f.value;
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a capture sink for the test's lifetime.
struct ScopedCapture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  ScopedCapture() { logging::replace_sink_for_tests(sink); }
  ~ScopedCapture() { logging::replace_sink_for_tests(nullptr); }
};

}  // namespace tamri::test
