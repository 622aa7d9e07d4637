// The record line: time, level column, target, message and fields.
#include "logging/format.h"

#include <gtest/gtest.h>

#include <regex>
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
