// Numeric argument checks and their failure texts.
#include "api/argument_checks.h"

#include <fmt/format.h>

#include <cmath>

#include "json/read.h"

namespace tamri::api {

namespace {

// The first stage shared by every check: a finite double, or the "is not a number" text.
expected<double, std::string> finite_number(const json::Value& value) {
  auto number = json::read_f64(value);
  // A value that read_f64 cannot read and one that reads as infinite or NaN share this text. The
  // error is a bare string because this stage knows neither the command nor the argument name; the
  // callers add both through invalid_argument_error.
  if (!number || !std::isfinite(*number)) return unexpected(json::dump(value) + " is not a number");
  return *number;
}

// Checks run from loosest to tightest: finite, whole, then within low..high. The bounds are 64-bit
// so one body serves signed and unsigned targets; they must lie within T, because the last cast is
// unchecked.
template <class T>
expected<T, CommandError> integer_check(const json::Value& value, std::string_view command, std::string_view name,
                                        std::int64_t low, std::int64_t high, std::string_view type_name) {
  auto number = finite_number(value);
  if (!number) return unexpected(invalid_argument_error(command, name, std::move(number).error()));
  // For u8, 2.5 fails the trunc comparison and 256 passes it but fails the bounds; both get the
  // same text.
  const double d = *number;
  // 2^63: from here on a double no longer converts to a signed 64-bit integer.
  if (std::fabs(d) >= 9223372036854775808.0 || std::trunc(d) != d) {
    return unexpected(invalid_argument_error(
        command, name, fmt::format("{} is not an integer in the {} range", json::dump(value), type_name)));
  }
  // Must stay below the magnitude test: converting a double that does not fit the integer type is
  // undefined behaviour.
  const auto whole = static_cast<std::int64_t>(d);
  if (whole < low || whole > high) {
    return unexpected(invalid_argument_error(
        command, name, fmt::format("{} is not an integer in the {} range", json::dump(value), type_name)));
  }
  return static_cast<T>(whole);
}

}  // namespace

expected<float, CommandError> check_number_range(const json::Value& value, std::string_view command,
                                                 std::string_view name) {
  auto number = finite_number(value);
  if (!number) return unexpected(invalid_argument_error(command, name, std::move(number).error()));
  // A finite double can still be too large for a float: 1e39 passes the first stage and is refused
  // here, since the largest float is about 3.4e38.
  auto narrow = json::narrow_to_f32(*number);
  if (!narrow) return unexpected(invalid_argument_error(command, name, json::dump(value) + " is out of range"));
  return *narrow;
}

expected<std::uint8_t, CommandError> number_to_u8(const json::Value& value, std::string_view command,
                                                  std::string_view name) {
  return integer_check<std::uint8_t>(value, command, name, 0, 255, "u8");
}

expected<std::int8_t, CommandError> number_to_i8(const json::Value& value, std::string_view command,
                                                 std::string_view name) {
  return integer_check<std::int8_t>(value, command, name, -128, 127, "i8");
}

// Building the error also logs it, so call this once per failure and only when the error will be
// answered.
CommandError invalid_argument_error(std::string_view command, std::string_view name, std::string message) {
  return log_command_failure(command, "invalid_argument", fmt::format("{}: {}", name, message));
}

}  // namespace tamri::api
