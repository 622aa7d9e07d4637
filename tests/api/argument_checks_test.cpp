// Numeric argument checks: what passes and the exact failure details.
#include <gtest/gtest.h>

#include "api/argument_checks.h"
#include "support/capture_sink.h"

namespace tamri::api {
namespace {

// Feeds JSON literals to the argument checks and compares the converted values or the exact error
// details. The u8 cases run from a table and the i8 and float cases stand alone; the first test
// also reads the captured log to see that a refusal was recorded under its command.
json::Value j(std::string_view text) { return json::parse(text).value(); }

TEST(ArgumentChecks, U8AndI8) {
  test::ScopedCapture capture;
  struct Case {
    std::string text;
    std::optional<int> u8;  // none: refused with the detail below
    std::string u8_detail;
  };
  // Value counts, not spelling: 2.0 and 3e0 pass as integers. 256 and -1 lie just past either end,
  // and 1e19 is also above the signed 64-bit maximum of about 9.22e18. Details quote the value as
  // JSON prints it, so 1e19 comes back as 1e+19.
  const std::vector<Case> cases = {
      {"255", 255, ""},
      {"0", 0, ""},
      {"2.0", 2, ""},
      {"3e0", 3, ""},
      {"256", std::nullopt, "band: 256 is not an integer in the u8 range"},
      {"-1", std::nullopt, "band: -1 is not an integer in the u8 range"},
      {"2.5", std::nullopt, "band: 2.5 is not an integer in the u8 range"},
      {"1e19", std::nullopt, "band: 1e+19 is not an integer in the u8 range"},
      {"\"3\"", std::nullopt, "band: \"3\" is not a number"},
      {"null", std::nullopt, "band: null is not a number"},
      {"[1]", std::nullopt, "band: [1] is not a number"},
      {"{\"a\":1}", std::nullopt, "band: {\"a\":1} is not a number"},
  };
  for (const auto& c : cases) {
    auto r = number_to_u8(j(c.text), "eq_set_band_gain", "band");
    if (c.u8) {
      // ASSERT ends the test here, so that the next line never reads a value that isn't there.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.u8);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().code(), "invalid_argument");
      EXPECT_EQ(r.error().detail(), c.u8_detail);
    }
  }

  EXPECT_EQ(number_to_i8(j("-128"), "prompt_volume_set", "volume_db").value(), -128);
  EXPECT_EQ(number_to_i8(j("127"), "prompt_volume_set", "volume_db").value(), 127);
  EXPECT_EQ(number_to_i8(j("-129"), "prompt_volume_set", "volume_db").error().detail(),
            "volume_db: -129 is not an integer in the i8 range");

  // The -129 refusal is the last failing call, so the last record must carry its command and not
  // the one used in the table.
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "command failed");
  EXPECT_EQ(records.back().field("command"), "prompt_volume_set");
}

TEST(ArgumentChecks, FloatRange) {
  test::ScopedCapture capture;
  // Just below the largest float, about 3.4028e38; 1e39 below is past it.
  EXPECT_FLOAT_EQ(check_number_range(j("3.4e38"), "eq_set_band_gain", "gain_db").value(), 3.4e38f);
  EXPECT_EQ(check_number_range(j("-6"), "eq_set_band_gain", "gain_db").value(), -6.0f);
  // Too small for even the smallest subnormal float, about 1.4e-45, so it becomes zero and is
  // accepted.
  EXPECT_EQ(check_number_range(j("1e-50"), "eq_set_band_gain", "gain_db").value(), 0.0f);
  EXPECT_EQ(check_number_range(j("1e39"), "eq_set_band_gain", "gain_db").error().detail(),
            "gain_db: 1e+39 is out of range");
  EXPECT_EQ(check_number_range(j("null"), "eq_set_band_gain", "gain_db").error().detail(),
            "gain_db: null is not a number");
  // The argument name is the caller's text and appears unchanged, index included.
  EXPECT_EQ(check_number_range(j("true"), "eq_set_gains", "gains[2]").error().detail(),
            "gains[2]: true is not a number");
  EXPECT_EQ(invalid_argument_error("send_feedback", "attachment", "9000000 bytes").detail(),
            "attachment: 9000000 bytes");
}

}  // namespace
}  // namespace tamri::api
