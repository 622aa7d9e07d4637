// What the page is showing, as it last reported it with "set_ui_context"; kept for
// crash reports.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace tamri::crash {

struct UiContext {
  std::string screen;
  std::vector<std::string> recent;  // the last screens, the current one last
  std::string locale;
  std::optional<std::string> device;    // the connected headset's Bluetooth name
  std::optional<std::string> firmware;  // the headset's firmware version

  bool operator==(const UiContext&) const = default;
};

// The field a key names: "screen" 0, "recent" 1, "locale" 2, "device" 3, "firmware" 4;
// any other key 5. Exact byte comparison.
std::size_t visit_ui_context_field(std::string_view key);

// Reads the `context` argument: its entries in ascending key order, an object with "screen" (required text), "recent"
// (texts), "locale" (text), "device" and "firmware" (text or null); other members are
// ignored. An array of the values in that order (one to five) is read the same way.
// A member of the wrong type fails with a reason.
tamri::expected<UiContext, std::string> parse_ui_context(const nlohmann::json& value);
// The same from JSON text, which also refuses a member given twice.
tamri::expected<UiContext, std::string> parse_ui_context_text(std::string_view text);

// The "set_ui_context" command's work: replaces the stored record whole.
void set_ui_context(UiContext context);
// A copy of the stored record; nothing when none was stored, or when the lock could
// not be had within `wait` (a crash hook must not hang on it).
std::optional<UiContext> current_ui_context(std::chrono::milliseconds wait = std::chrono::milliseconds(200));

}  // namespace tamri::crash
