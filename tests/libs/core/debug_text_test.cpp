#include "core/debug_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tamri {
namespace {

// Escaped is what could forge a line or drive a terminal or a reader; every other
// character is written as given.
TEST(DebugQuoted, EscapesWhatCanForgeALineOrDriveATerminal) {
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
      // C0 controls, DEL and the C1 controls (CSI, NEL among them).
      {"\x01\x0f\x1b[31m\x7f", R"("\u{1}\u{f}\u{1b}[31m\u{7f}")"},
      {"a\u0080\u0085b\u009b\u009f", R"("a\u{80}\u{85}b\u{9b}\u{9f}")"},
      // Line and paragraph separators, and the bidirectional controls that turn the text
      // around for its reader.
      {"l\u2028p\u2029", R"("l\u{2028}p\u{2029}")"},
      {"\u202A\u202B\u202C\u202D\u202E", R"("\u{202a}\u{202b}\u{202c}\u{202d}\u{202e}")"},
      {"\u2066\u2067\u2068\u2069", R"("\u{2066}\u{2067}\u{2068}\u{2069}")"},
      // Bytes that are not UTF-8 stay as they are; a C1 control after one is still escaped.
      {"K\xff \xe2\x80 \xc2", "\"K\xff \xe2\x80 \xc2\""},
      {"\xe0\xc2\x9b", "\"\xe0\\u{9b}\""},
      // Everything else is written as given: spaces other than U+0020, format characters,
      // the neighbours of the escaped ranges, private use and unassigned code points,
      // letters of any script, symbols, emoji, combining marks.
      {"nb\u00A0sp\u202Fnn\u3000\u2007", "\"nb\u00A0sp\u202Fnn\u3000\u2007\""},
      {"zero\u200Bwidth soft\u00ADhyphen \uFEFF \u200E\u200F",
       "\"zero\u200Bwidth soft\u00ADhyphen \uFEFF \u200E\u200F\""},
      {"\u00A0\u00BF\u2027\u2030\u2065\u206A", "\"\u00A0\u00BF\u2027\u2030\u2065\u206A\""},
      {"\uE000\U000F0000\U000E0001\u0378", "\"\uE000\U000F0000\U000E0001\u0378\""},
      {"Käyttäjä € 日本 \U0001F600 e\u0301", "\"Käyttäjä € 日本 \U0001F600 e\u0301\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.text), c.written);
    std::string appended = "x=";
    append_debug_quoted(appended, c.text);
    EXPECT_EQ(appended, "x=" + c.written);
    // Shown bare, the same escapes but for the quotes and `"` and `\`.
    std::string bare;
    append_debug_escaped(bare, c.text);
    std::string unquoted = c.written.substr(1, c.written.size() - 2);
    for (std::size_t at = 0; (at = unquoted.find('\\', at)) != std::string::npos; ++at)
      if (unquoted[at + 1] == '"' || unquoted[at + 1] == '\\') unquoted.erase(at, 1);
    EXPECT_EQ(bare, unquoted);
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
