#include "core/debug_text.h"

#include <gtest/gtest.h>

namespace tamri {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x0f\x1b[31m\x7f", R"("\u{1}\u{f}\u{1b}[31m\u{7f}")"},
      {"Käyttäjä's \xff", "\"Käyttäjä's \xff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.text), c.written);
    std::string appended = "x=";
    append_debug_quoted(appended, c.text);
    EXPECT_EQ(appended, "x=" + c.written);
  }
}

TEST(DebugQuoted, OptionalTextIsNoneOrSomeQuoted) {
  EXPECT_EQ(debug_optional_quoted(std::nullopt), "None");
  EXPECT_EQ(debug_optional_quoted(std::string()), R"(Some(""))");
  EXPECT_EQ(debug_optional_quoted(std::string("le\n\"x\"")), R"(Some("le\n\"x\""))");
}

}  // namespace
}  // namespace tamri
