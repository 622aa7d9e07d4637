// The one reader of hexadecimal digits and of Base64 characters, over every byte.
#include "core/digits.h"

#include <gtest/gtest.h>

#include <string>

namespace tamri {
namespace {

// Every byte: the hexadecimal digits of either case and the 64 Base64 characters have
// their values, and nothing else has one (padding, the URL-safe "-" and "_", bytes past
// ASCII among them).
TEST(Digits, EveryByteReadsAsItsValueOrNone) {
  const std::string hex_lower = "0123456789abcdef", hex_upper = "0123456789ABCDEF";
  const std::string base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    int hex = -1;
    if (auto at = hex_lower.find(c); at != std::string::npos) hex = static_cast<int>(at);
    if (auto at = hex_upper.find(c); at != std::string::npos) hex = static_cast<int>(at);
    const auto at64 = base64.find(c);
    const int b64 = at64 == std::string::npos ? -1 : static_cast<int>(at64);
    EXPECT_EQ(hex_digit_value(c), hex) << byte;
    EXPECT_EQ(is_hex(c), hex >= 0) << byte;
    EXPECT_EQ(base64_value(c), b64) << byte;
  }
  EXPECT_EQ(base64_value('='), -1);
  EXPECT_EQ(hex_digit_value('\0'), -1);
}

}  // namespace
}  // namespace tamri
