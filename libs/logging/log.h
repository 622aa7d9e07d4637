// Structured log records: a level, a target (the emitting module's path), a message
// and named fields. Records are filtered before anything is formatted; where they go
// is decided by the installed sink (see logging/setup.h for the program's own).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace tamri::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// One named value. Text values are written in their quoted debug form; values given
// for display (paths, error texts), numbers and booleans are written bare. The writer
// escapes what could forge a line or drive a terminal in every part of a record, whatever
// its origin (core/debug_text.h), and writes every other character as given.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;
};

inline Field field(std::string_view name, std::string_view text) { return {name, std::string(text), true}; }
inline Field field(std::string_view name, const char* text) { return {name, std::string(text), true}; }
inline Field field(std::string_view name, const std::string& text) { return {name, text, true}; }
inline Field field(std::string_view name, bool value) { return {name, value ? "true" : "false", false}; }
template <class N>
  requires(std::is_integral_v<N> && !std::same_as<N, bool> && !std::same_as<N, char>)
Field field(std::string_view name, N value) {
  return {name, std::to_string(value), false};
}
// Floating-point values in their shortest form that reads back the same ("-1.5").
template <class N>
  requires std::is_floating_point_v<N>
Field field(std::string_view name, N value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return {name, std::string(buffer, result.ptr), false};
}
inline Field display(std::string_view name, std::string_view shown) { return {name, std::string(shown), false}; }

// Where records go once they pass. Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields) noexcept = 0;
};

// Installs the process-wide sink once; false (and nothing changes) when one exists.
bool install_sink(std::shared_ptr<Sink> sink);
// Replaces the sink unconditionally; for tests that capture records.
void replace_sink_for_tests(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target) noexcept;
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept;

}  // namespace tamri::logging

// TAMRI_LOG(level, target, message, fields...): the fields are built only when the
// record passes the filter.
#define TAMRI_LOG(level, target, message, ...)                                          \
  do {                                                                                  \
    if (::tamri::logging::enabled((level), (target)))                                   \
      ::tamri::logging::emit((level), (target), (message), {__VA_ARGS__});              \
  } while (0)

// Shorthands that take the target from a `kLogTarget` in scope, which each source
// file defines as its module path, e.g. "tamri_app_lib::session::actor".
#define TLOG_ERROR(message, ...) TAMRI_LOG(::tamri::logging::Level::Error, kLogTarget, message, __VA_ARGS__)
#define TLOG_WARN(message, ...) TAMRI_LOG(::tamri::logging::Level::Warn, kLogTarget, message, __VA_ARGS__)
#define TLOG_INFO(message, ...) TAMRI_LOG(::tamri::logging::Level::Info, kLogTarget, message, __VA_ARGS__)
#define TLOG_DEBUG(message, ...) TAMRI_LOG(::tamri::logging::Level::Debug, kLogTarget, message, __VA_ARGS__)
#define TLOG_TRACE(message, ...) TAMRI_LOG(::tamri::logging::Level::Trace, kLogTarget, message, __VA_ARGS__)
