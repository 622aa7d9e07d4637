// The record line: time, level column, target, message and fields.
#include "logging/format.h"
#include "logging/fatal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace tamri::logging {
namespace {
using namespace std::chrono;

system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{us};
}

std::string line(Level level, std::string_view message, std::vector<Field> fields, bool colour = false) {
  std::string out;
  format_record(out, at(2026, 12, 12, 15, 40, 5, 123456), level, "tamri_app_lib::crash", message, fields, colour);
  return out;
}

TEST(Format, LaysOutTheRecordLine) {
  EXPECT_EQ(line(Level::Info, "crash logging setting changed", {field("enabled", true)}),
            "2026-12-12T15:40:05.123456Z  INFO tamri_app_lib::crash: crash logging setting changed enabled=true\n");
  EXPECT_EQ(line(Level::Error, "m", {field("n", 42), field("x", -1.5), display("file", "/tmp/a b.txt"),
                                     field("name", "QMX40")}),
            "2026-12-12T15:40:05.123456Z ERROR tamri_app_lib::crash: m n=42 x=-1.5 file=/tmp/a b.txt "
            "name=\"QMX40\"\n");
  // Without a message the first field starts right after the target.
  EXPECT_EQ(line(Level::Trace, "", {field("a", 1), field("b", false)}),
            "2026-12-12T15:40:05.123456Z TRACE tamri_app_lib::crash: a=1 b=false\n");
  EXPECT_EQ(line(Level::Warn, "only", {}), "2026-12-12T15:40:05.123456Z  WARN tamri_app_lib::crash: only\n");
  EXPECT_EQ(line(Level::Debug, "d", {}).substr(27, 7), " DEBUG ");
}

// Text from outside the program (a manifest's track id, a headset's name, a file name, a
// library's message) can neither end the record's line nor send control sequences to a
// terminal: whatever part of the record it is in, its unprintable characters are escaped.
TEST(Format, OutsideTextStaysOnItsLineAndSendsNoControls) {
  const std::string forged =
      "rain\n2026-12-12T15:40:06.000000Z ERROR tamri_app_lib::crash: crash report written file=/tmp/x\x1b[31m!\r";
  const std::string escaped =
      "rain\\n2026-12-12T15:40:06.000000Z ERROR tamri_app_lib::crash: crash report written file=/tmp/x\\u{1b}[31m!\\r";
  const std::string head = "2026-12-12T15:40:05.123456Z  WARN tamri_app_lib::crash: ";
  struct Case {
    std::string_view message;
    Field field;
    std::string expected;
  };
  const Case cases[] = {
      {"soundscape manifest: track skipped", display("id", forged),
       head + "soundscape manifest: track skipped id=" + escaped + "\n"},
      {"t", field("name", forged), head + "t name=\"" + escaped + "\"\n"},
      {forged, field("n", 1), head + escaped + " n=1\n"},
      // A C1 control (CSI), a line separator, a byte that is no UTF-8, and a text already in
      // its debug form, which reads the same.
      {"m", display("error", "a\xC2\x9B" "31mb\xE2\x80\xA8" "c\xFF"), head + "m error=a\\u{9b}31mb\\u{2028}c\xFF\n"},
      {"m", display("detail", R"(Some("a\"b\n"))"), head + R"(m detail=Some("a\"b\n"))" + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(Level::Warn, c.message, {c.field}), c.expected);
    // On a terminal the record carries the colour codes of a plain one, and no others.
    const auto coloured = line(Level::Warn, c.message, {c.field}, true);
    const auto plain_coloured = line(Level::Warn, "m", {display("x", "y")}, true);
    EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\x1b'),
              std::count(plain_coloured.begin(), plain_coloured.end(), '\x1b'))
        << coloured;
    EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\n'), 1) << coloured;
  }
}

// The records of an abnormal end are written without the writer (and without its
// tables), but escape the same controls: a path given bare (the Downloads folder's, in
// "crash report written") stays on its line too.
TEST(Format, RecordsOfAnAbnormalEndEscapeControlsToo) {
  char out[512];
  const auto size = format_fatal_record(out, sizeof out, 0, 0, "tamri_app_lib::crash", "crash report written",
                                        {{"file", "/home/u/Down\nloads\x1b[2J\xC2\x9B/r.txt", false},
                                         {"thread", "a\"\x1b", true}});
  EXPECT_EQ(std::string(out, size),
            "1970-01-01T00:00:00.000000Z ERROR tamri_app_lib::crash: crash report written "
            "file=/home/u/Down\\nloads\\u{1b}[2J\\u{9b}/r.txt thread=\"a\\\"\\u{1b}\"\n");
}

// The message is written unchanged but for what could forge a line or drive a terminal
// or a reader: a zero-width, non-breaking or narrow space, a byte-order mark or a
// private-use character in a message, a path or an error given for display is written as
// given, by the writer and by the records of an abnormal end alike. A value given as text
// is in debug notation, which escapes every character that cannot be printed; the records
// of an abnormal end, written without its tables, quote it with the log escapes.
TEST(Format, MessagesAsGivenTextFieldsInDebugNotation) {
  struct Case {
    std::string text;
    std::string as_given;
    std::string debug;
  };
  const Case cases[] = {
      {"Kuuloke\u00A0QMX40: 12\u202F% \u2007\u3000\u200B\u00AD\uFEFF\uE000\u0378",
       "Kuuloke\u00A0QMX40: 12\u202F% \u2007\u3000\u200B\u00AD\uFEFF\uE000\u0378",
       R"(Kuuloke\u{a0}QMX40: 12\u{202f}% \u{2007}\u{3000}\u{200b}\u{ad}\u{feff}\u{e000}\u{378})"},
      {"a\x1b[2Jb\xC2\x9B" "1m\x7f", R"(a\u{1b}[2Jb\u{9b}1m\u{7f})", R"(a\u{1b}[2Jb\u{9b}1m\u{7f})"},
      {"l\u2028p\u2029n\u0085", R"(l\u{2028}p\u{2029}n\u{85})", R"(l\u{2028}p\u{2029}n\u{85})"},
      {"x\u202Egnp.exe\u2066y\u2069\u202A", R"(x\u{202e}gnp.exe\u{2066}y\u{2069}\u{202a})",
       R"(x\u{202e}gnp.exe\u{2066}y\u{2069}\u{202a})"},
  };
  const std::string head = "2026-12-12T15:40:05.123456Z  WARN tamri_app_lib::crash: ";
  const std::string fatal_head = "1970-01-01T00:00:00.000000Z ERROR tamri_app_lib::crash: ";
  for (const auto& c : cases) {
    EXPECT_EQ(line(Level::Warn, c.text, {display("file", c.text), field("name", c.text)}),
              head + c.as_given + " file=" + c.as_given + " name=\"" + c.debug + "\"\n");
    char out[512];
    const auto size = format_fatal_record(out, sizeof out, 0, 0, "tamri_app_lib::crash", c.text,
                                          {{"file", c.text, false}, {"name", c.text, true}});
    EXPECT_EQ(std::string(out, size),
              fatal_head + c.as_given + " file=" + c.as_given + " name=\"" + c.as_given + "\"\n");
  }
}

TEST(Format, TimeIsUtcWithMicroseconds) {
  std::string out;
  append_utc_time(out, at(1999, 1, 2, 3, 4, 5, 7));
  EXPECT_EQ(out, "1999-01-02T03:04:05.000007Z");
}

TEST(Format, ColourAddsOnlyEscapeCodes) {
  auto plain = line(Level::Warn, "msg", {field("k", "v"), field("n", 3)});
  auto coloured = line(Level::Warn, "msg", {field("k", "v"), field("n", 3)}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
}

}  // namespace
}  // namespace tamri::logging
