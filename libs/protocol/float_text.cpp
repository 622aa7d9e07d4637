// Shortest float texts via std::to_chars.
#include "protocol/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tamri::protocol {

// Prints the value in scientific form and lays the digits out again as plain decimals: the sign
// goes first, the mantissa loses its point, and the exponent decides where a point or zeros
// belong. NaN and infinities return early because their texts have no exponent to split at.
std::string f32_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, written out without an exponent (1e20 gives
  // 100000000000000000000, 1e-7 gives 0.0000001).
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // atoi accepts the "+" that to_chars writes in "e+02".
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // 546.2 arrives as 5.462e+02: digits 5462, point 3, so the last branch splits them. 600 is 6e+02
  // and gains two zeros; 0.05 is 5e-02, point -1, and gains one zero after "0.".
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

double f32_json_number(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  // One byte stays free because to_chars writes no terminator and strtod needs one.
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, value);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace tamri::protocol
