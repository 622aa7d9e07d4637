// The process-wide sink. Until one is installed records go nowhere.
#include "logging/log.h"

#include <atomic>

namespace tamri::logging {
namespace {
std::atomic<std::shared_ptr<Sink>>& current() {
  // Never destroyed: threads may still log while the process runs its exit handlers.
  static auto* sink = new std::atomic<std::shared_ptr<Sink>>();
  return *sink;
}
}  // namespace

bool install_sink(std::shared_ptr<Sink> sink) {
  std::shared_ptr<Sink> none;
  return current().compare_exchange_strong(none, std::move(sink));
}

void replace_sink_for_tests(std::shared_ptr<Sink> sink) { current().store(std::move(sink)); }

bool enabled(Level level, std::string_view target) noexcept {
  auto sink = current().load();
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  if (auto sink = current().load()) sink->write(level, target, message, fields);
}

}  // namespace tamri::logging
