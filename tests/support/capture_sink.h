// A log sink that keeps every record in memory, for tests that check what was logged:
// each record's level, target, message and fields, or the plain "message name=value" line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace tamri::test {

struct CapturedRecord {
  logging::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The field's value as the record holds it, or "<absent>".
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return "<absent>";
  }

  // "message name=value name=value"
  std::string line() const {
    std::string out = message;
    for (const auto& [n, v] : fields) out += " " + n + "=" + v;
    return out;
  }
};

class CaptureSink : public logging::Sink {
 public:
  // Records below `min` are refused, as a filter would refuse them.
  explicit CaptureSink(logging::Level min = logging::Level::Trace) : min_(min) {}

  bool enabled(logging::Level level, std::string_view) const noexcept override { return level >= min_; }
  void write(logging::Level level, std::string_view target, std::string_view message,
             std::initializer_list<logging::Field> fields) noexcept override {
    CapturedRecord record{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) record.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& record : records()) out.push_back(record.line());
    return out;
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
  ~ScopedCapture() { logging::replace_sink_for_tests(nullptr); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedRecord> records() const { return sink_->records(); }
  std::vector<std::string> lines() const { return sink_->lines(); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace tamri::test
