// Shortest texts of 32-bit floats: the error texts show a gain as typed, and the
// page records carry the float's own shortest value, not its widened double.
#pragma once

#include <string>

namespace tamri::protocol {

// The shortest decimal text that reads back as the same float, never in exponent
// form: 600, 546.2, -0.5, NaN, inf, -inf.
std::string f32_text(float value);

// The double whose shortest text equals the float's (0.1f gives 0.1, not
// 0.10000000149011612), for JSON numbers.
double f32_json_number(float value);

}  // namespace tamri::protocol
