// Semantic versions: which texts read, and their order.
#include "firmware/semver.h"

#include <gtest/gtest.h>

namespace tamri::firmware {
namespace {

// Version texts go through parse_semver, and the parsed values are then ordered with
// compare_semver.
TEST(SemVer, Reading) {
  for (std::string_view good : {"1.5.0", "0.0.0", "10.20.30", "1.5.1-rc.1", "1.5.1-alpha-2.0a+build.7", "1.0.0+x"})
    EXPECT_TRUE(parse_semver(good)) << good;
  // 18446744073709551616 is 2^64, one more than a 64-bit number holds. 1.5.0-01 fails because a
  // numeric pre-release part may not have a leading zero.
  for (std::string_view bad :
       {"", "1.5", "1.5.0.0", "01.5.0", "1.05.0", "1.5.0-", "1.5.0-01", "1.5.0-a..b", "1.5.0+", "v1.5.0", " 1.5.0",
        "1.5.0 ", "1.5.x", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, Precedence) {
  // Each is below the next.
  const std::vector<std::string_view> order = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                               "1.4.9",        "1.5.0",         "1.5.1",            "1.10.0",
                                               "2.0.0"};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    auto a = parse_semver(order[i]), b = parse_semver(order[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare_semver(*a, *b) < 0) << order[i] << " < " << order[i + 1];
    // The reverse direction is checked too, so a comparison that always answers "less" cannot
    // pass.
    EXPECT_TRUE(compare_semver(*b, *a) > 0);
  }
  // Build metadata after the plus sign takes no part in the order.
  EXPECT_TRUE(compare_semver(*parse_semver("1.5.0+a"), *parse_semver("1.5.0+b")) == 0);
}

}  // namespace
}  // namespace tamri::firmware
