// Small JSON text helpers for the bridge, where texts from the page and the program
// are turned into JSON without ever throwing.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace tamri::shell {

// The text as a JSON string literal; invalid UTF-8 is replaced, never thrown.
inline std::string quote_json(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// True when the text is exactly one JSON value.
inline bool is_json(std::string_view text) { return json::well_formed(text); }

}  // namespace tamri::shell
