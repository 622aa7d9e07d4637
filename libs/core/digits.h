// The values of the characters that carry binary data in text: hexadecimal digits and the
// standard Base64 alphabet. One reader of each for every parser of outside text.
#pragma once

namespace tamri {

// The value (0 to 15) of the hexadecimal digit `c`, in either case, or -1.
int hex_digit_value(char c) noexcept;

// Whether `c` is a hexadecimal digit, in either case.
inline bool is_hex(char c) noexcept { return hex_digit_value(c) >= 0; }

// The value (0 to 63) of `c` in the standard Base64 alphabet ("A"-"Z", "a"-"z", "0"-"9",
// "+", "/"), or -1; padding ("=") is no character of it.
int base64_value(char c) noexcept;

}  // namespace tamri
