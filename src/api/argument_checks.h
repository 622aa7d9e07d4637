// Checks for numeric arguments that reach a command as raw JSON values: each answers
// the converted number or an "invalid_argument" CommandError whose detail names the
// argument and shows the value ("band: 256 is not an integer in the u8 range").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/command_error.h"
#include "core/expected.h"
#include "json/json.h"

namespace tamri::api {

// Any JSON number whose nearest float is finite; nothing is clamped.
expected<float, CommandError> check_number_range(const json::Value& value, std::string_view command,
                                                 std::string_view name);
// A JSON number of integral value in 0..255 (2.0 and 2e0 count as 2).
expected<std::uint8_t, CommandError> number_to_u8(const json::Value& value, std::string_view command,
                                                  std::string_view name);
// A JSON number of integral value in -128..127.
expected<std::int8_t, CommandError> number_to_i8(const json::Value& value, std::string_view command,
                                                 std::string_view name);
// The plain form: detail name + ": " + message.
CommandError invalid_argument_error(std::string_view command, std::string_view name, std::string message);

}  // namespace tamri::api
