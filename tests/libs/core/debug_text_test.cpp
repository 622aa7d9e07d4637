#include "core/debug_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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
      // Characters that cannot be printed, beyond the ASCII controls: C1 controls, format
      // characters, line and paragraph separators, spaces other than U+0020, private use
      // and unassigned code points.
      {"a\u0085b\u009f", R"("a\u{85}b\u{9f}")"},
      {"zero\u200Bwidth soft\u00ADhyphen \uFEFF", R"("zero\u{200b}width soft\u{ad}hyphen \u{feff}")"},
      {"l\u2028p\u2029", R"("l\u{2028}p\u{2029}")"},
      {"nb\u00A0sp\u3000", R"("nb\u{a0}sp\u{3000}")"},
      {"\uE000\U000F0000\U000E0001", R"("\u{e000}\u{f0000}\u{e0001}")"},
      {"\u0378", R"("\u{378}")"},
      // Printable ones stay: letters of any script, symbols, emoji, combining marks.
      {"€ 日本 \U0001F600 e\u0301", "\"€ 日本 \U0001F600 e\u0301\""},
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

// The one form every duration in a log line or an error text takes: the largest whole
// unit, or seconds with their fraction from a second on.
TEST(DurationText, WholeUnitsOrSecondsWithTheirFraction) {
  using namespace std::chrono;
  struct Case {
    nanoseconds duration;
    std::string text;
  };
  const std::vector<Case> cases = {
      {seconds(0), "0s"},          {seconds(22), "22s"},         {milliseconds(150), "150ms"},
      {milliseconds(1500), "1.5s"}, {nanoseconds(2'000'000'001), "2.000000001s"},
      {microseconds(20), "20µs"},   {microseconds(1500), "1500µs"}, {nanoseconds(7), "7ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.duration), c.text) << c.duration.count();
}

}  // namespace
}  // namespace tamri
