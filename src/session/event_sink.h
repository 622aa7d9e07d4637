// Where the session layer's page events go: the window shell connects this to the web
// view; tests record them.
#pragma once

#include <string>
#include <string_view>

#include "core/expected.h"

namespace tamri::session {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Emits one named event with its JSON payload text; an error text on failure.
  virtual tamri::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace tamri::session
