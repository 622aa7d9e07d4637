// The one way the program's parts push named events to the page: an event name and
// its payload as JSON text. The window shell implements it; tests record.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/expected.h"

namespace tamri {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `payload_json` (one JSON value, "null" for none) under `event`
  // ("session://status") to every listener. The payload text is passed on unchanged,
  // so a record's own writer decides how its numbers look. The error text says why it
  // could not be delivered.
  virtual expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

  // A payload is JSON text: anything else (a JSON value, a null pointer) would be taken
  // for text by an implicit conversion, so it does not compile. Use emit_json for values.
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, std::string> && !std::is_same_v<std::decay_t<T>, const char*> &&
             !std::is_same_v<std::decay_t<T>, char*>)
  expected<void, std::string> emit(std::string_view event, T&& payload) = delete;
};

// Writes a JSON value (any type with dump(), e.g. nlohmann's) and emits it; a value that
// cannot be written (invalid UTF-8 in a text) is an error, never an exception.
template <class Json>
expected<void, std::string> emit_json(EventSink& sink, std::string_view event, const Json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  return sink.emit(event, std::move(text));
}

}  // namespace tamri
