#include "core/debug_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tamri {
namespace {

// Debug notation escapes every character that cannot be printed; what can be printed is
// written as it is.
TEST(DebugQuoted, EscapesEveryCharacterThatCannotBePrinted) {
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
      {"a\u0080\u0085b\u009b\u009f", R"("a\u{80}\u{85}b\u{9b}\u{9f}")"},
      {"l\u2028p\u2029", R"("l\u{2028}p\u{2029}")"},
      {"\u202A\u202E\u2066\u2069", R"("\u{202a}\u{202e}\u{2066}\u{2069}")"},
      // Format characters, spaces other than U+0020, private use and unassigned code
      // points: a dongle address with a zero-width space after it reads as what it is.
      {"00:1A:7D:DA:71:13\u200B", R"("00:1A:7D:DA:71:13\u{200b}")"},
      {"zero\u200Bwidth soft\u00ADhyphen \uFEFF \u200E", R"("zero\u{200b}width soft\u{ad}hyphen \u{feff} \u{200e}")"},
      {"nb\u00A0sp\u202F\u3000\u2007", R"("nb\u{a0}sp\u{202f}\u{3000}\u{2007}")"},
      {"\uE000\U000F0000\U000E0001\u0378", R"("\u{e000}\u{f0000}\u{e0001}\u{378}")"},
      // Bytes that are not UTF-8 stay as they are.
      {"K\xff \xe2\x80 \xc2", "\"K\xff \xe2\x80 \xc2\""},
      // Printable ones stay: letters of any script, symbols, emoji, combining marks.
      {"Käyttäjä € 日本 \U0001F600 e\u0301 \u00BF\u2027\u2030", "\"Käyttäjä € 日本 \U0001F600 e\u0301 \u00BF\u2027\u2030\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.text), c.written);
    std::string appended = "x=";
    append_debug_quoted(appended, c.text);
    EXPECT_EQ(appended, "x=" + c.written);
  }
}

// The log escapes take only what could forge a line or drive a terminal or a reader;
// every other character is written as given.
TEST(LogEscaped, EscapesWhatCanForgeALineOrDriveATerminal) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", ""},
      // Bare: `"` and `\` as they are, so a text in debug notation reads the same.
      {R"(device_id: "a\"b\\")", R"(device_id: "a\"b\\")"},
      {"l1\nl2\r\t", R"(l1\nl2\r\t)"},
      {std::string("nul\0", 4), R"(nul\0)"},
      // C0 controls, DEL and the C1 controls (CSI, NEL among them).
      {"\x01\x0f\x1b[31m\x7f", R"(\u{1}\u{f}\u{1b}[31m\u{7f})"},
      {"a\u0080\u0085b\u009b\u009f", R"(a\u{80}\u{85}b\u{9b}\u{9f})"},
      // Line and paragraph separators, and the bidirectional controls that turn the text
      // around for its reader.
      {"l\u2028p\u2029", R"(l\u{2028}p\u{2029})"},
      {"\u202A\u202B\u202C\u202D\u202E", R"(\u{202a}\u{202b}\u{202c}\u{202d}\u{202e})"},
      {"\u2066\u2067\u2068\u2069", R"(\u{2066}\u{2067}\u{2068}\u{2069})"},
      // Bytes that are not UTF-8 stay as they are; a C1 control after one is still escaped.
      {"K\xff \xe2\x80 \xc2", "K\xff \xe2\x80 \xc2"},
      {"\xe0\xc2\x9b", "\xe0\\u{9b}"},
      // Everything else is written as given: spaces other than U+0020, format characters,
      // the neighbours of the escaped ranges, private use and unassigned code points.
      {"00:1A:7D:DA:71:13\u200B \u00A0\u00AD\uFEFF", "00:1A:7D:DA:71:13\u200B \u00A0\u00AD\uFEFF"},
      {"nb\u00A0sp\u202Fnn\u3000\u2007 \u200E\u200F", "nb\u00A0sp\u202Fnn\u3000\u2007 \u200E\u200F"},
      {"\u00BF\u2027\u2030\u2065\u206A", "\u00BF\u2027\u2030\u2065\u206A"},
      {"\uE000\U000F0000\U000E0001\u0378", "\uE000\U000F0000\U000E0001\u0378"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_escaped(c.text), c.written);
    std::string appended = "x=";
    append_log_escaped(appended, c.text);
    EXPECT_EQ(appended, "x=" + c.written);
  }
  // Quoted by a writer that cannot reach debug notation's tables: `"` and `\` escaped too.
  std::string quoted;
  escape_log_text("a\"b\\c\n\u200B", true, [&](std::string_view piece) { quoted.append(piece); });
  EXPECT_EQ(quoted, "a\\\"b\\\\c\\n\u200B");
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
