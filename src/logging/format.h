// The text layout of one log record, shared by the file and standard error:
// "2026-12-12T15:40:05.123456Z  INFO target: message name=value\n".
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace tamri::logging {

// Appends the record as one line (with its line feed). With `colour`, ANSI colour and
// style codes are added around the parts; the characters shown stay the same.
void format_record(std::string& out, std::chrono::system_clock::time_point time, Level level,
                   std::string_view target, std::string_view message, std::span<const Field> fields,
                   bool colour);

// "2026-12-12T15:40:05.123456Z"
void append_utc_time(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace tamri::logging
