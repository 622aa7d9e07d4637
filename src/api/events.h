// Sending named events to the page. The window shell implements it; tests record.
#pragma once

#include <string>
#include <string_view>

#include "core/expected.h"
#include "json/json.h"

namespace tamri::api {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends `payload` under `event` ("upgrade://close-blocked") to every listener. The
  // error text says why it could not be delivered.
  virtual expected<void, std::string> emit(std::string_view event, const json::OrderedValue& payload) = 0;
};

}  // namespace tamri::api
