// Session options by route.
#include "session/session_options.h"

#include "core/digits.h"

namespace tamri::session {

namespace {

// Six fields of two hex digits joined by ':' and nothing else.
bool is_bt_address(std::string_view text) {
  // Six pairs of digits and five colons make 17 characters; the fixed length also means the loop
  // needs no check for a missing or extra field.
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The colons sit at 2, 5, 8, 11 and 14, the indexes that leave 2 when divided by 3.
    if (i % 3 == 2) {
      if (text[i] != ':') return false;
    } else if (!is_hex(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

SessionOptions session_options_for_route(std::string_view device_id) {
  SessionOptions o;
  constexpr std::string_view kPrefix = "dongle:";
  if (device_id.size() >= kPrefix.size() && device_id.substr(0, kPrefix.size()) == kPrefix &&
      is_bt_address(device_id.substr(kPrefix.size()))) {
    // Fields not set in this branch, such as the 10 s request time-out, keep their defaults.
    o.write_timeout = std::chrono::seconds(22);
    o.reconnect_budget = std::chrono::seconds(30);
    o.reconnect_pause = std::chrono::seconds(3);
    o.reconnect_attempts = 6;
    o.via_dongle = true;
  }
  return o;
}

}  // namespace tamri::session
