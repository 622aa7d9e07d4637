// ASCII case alone: letters of either case match and lower, every other byte (digits,
// punctuation, bytes past ASCII, whatever a locale would make of them) stays itself.
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamri {
namespace {

TEST(Ascii, LettersMatchInEitherCaseAndNothingElseDoes) {
  struct Row {
    std::string_view a, b;
    bool same;
  };
  const Row rows[] = {
      {"Content-Length", "content-length", true},
      {"QMX70.2", "qmx70.2", true},
      {"ABCDEF0123", "abcdef0123", true},
      {"", "", true},
      {"warn", "warn ", false},  // lengths differ
      {"warn", "wara", false},
      // '@' and '`', '[' and '{' sit 32 apart as the letters do, but are no letters.
      {"@[\\]^_", "`{|}~\x7f", false},
      {"@", "`", false},
      // Latin-1's capital and small A with diaeresis, and UTF-8's "Ä" and "ä": no ASCII.
      {"\xc4", "\xe4", false},
      {"\xc3\x84", "\xc3\xa4", false},
      // The dotted and dotless i of Turkish are no ASCII either, whatever a locale says.
      {"I", "\xc4\xb1", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(equals_ignoring_ascii_case(row.a, row.b), row.same) << row.a << " / " << row.b;
    EXPECT_EQ(equals_ignoring_ascii_case(row.b, row.a), row.same) << row.b << " / " << row.a;
  }
}

TEST(Ascii, EveryByteLowersToItselfButTheCapitals) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c;
    EXPECT_EQ(ascii_lower(c), expected) << byte;
  }
  EXPECT_EQ(ascii_lowered("Bt Name QMX40 \xc3\x84\xff"), "bt name qmx40 \xc3\x84\xff");
}

}  // namespace
}  // namespace tamri
