// A log sink that keeps every record, for tests that check what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.h"

namespace tamri::testing {

// Records log calls in memory so that a test can inspect them. ScopedCapture installs a
// CaptureSink as the logger's sink, write appends an owned copy of each record under a mutex, and
// records() hands the test a snapshot.
struct CapturedRecord {
  logging::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string field(std::string_view name) const {
    // With duplicate names the first one wins.
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return "<absent>";
  }
};

class CaptureSink : public logging::Sink {
 public:
  explicit CaptureSink(logging::Level min = logging::Level::Trace) : min_(min) {}

  bool enabled(logging::Level level, std::string_view) const noexcept override { return level >= min_; }
  void write(logging::Level level, std::string_view target, std::string_view message,
             std::initializer_list<logging::Field> fields) noexcept override {
    // Copies the views into strings, since they need not outlive the call, and does so before
    // taking the lock to keep it short.
    CapturedRecord record{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) record.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so later writes don't disturb the caller's loop.
    return records_;
  }

 private:
  logging::Level min_;
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs a fresh capturing sink for the test's lifetime.
class ScopedCapture {
 public:
  explicit ScopedCapture(logging::Level min = logging::Level::Trace) : sink_(std::make_shared<CaptureSink>(min)) {
    logging::replace_sink_for_tests(sink_);
  }
  // Passes null and doesn't put an earlier sink back, so captures shouldn't be nested.
  ~ScopedCapture() { logging::replace_sink_for_tests(nullptr); }
  std::vector<CapturedRecord> records() const { return sink_->records(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace tamri::testing
