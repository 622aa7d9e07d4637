// Supported-features pages and the dotted-version finder.
#include "protocol/features.h"

#include <gtest/gtest.h>

namespace tamri::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first byte tells whether another page follows, and id and version pairs come after it. An id
// without its version is an error, not a skipped entry.
TEST(SupportedFeatures, Parse) {
  EXPECT_EQ(parse_supported_features(Bytes{0x00}).value(), (FeaturePage{false, {}}));
  EXPECT_EQ(parse_supported_features(Bytes{0x01, 5, 1, 31, 3}).value(), (FeaturePage{true, {{5, 1}, {31, 3}}}));
  // A first byte of 2 does not mean more pages, so the flag is not a plain non-zero test.
  EXPECT_EQ(parse_supported_features(Bytes{0x02, 5, 1}).value().more, false);
  EXPECT_EQ(parse_supported_features(Bytes{}).error(), DecodeError::too_short(1, 0));
  const auto err = parse_supported_features(Bytes{0x01, 0x05}).error();
  EXPECT_EQ(to_string(err), "malformed message: supported features: dangling feature id");
}

TEST(SupportedFeatures, MergeAndLookUp) {
  std::vector<FeatureVersion> list = {{0, 1}, {5, 1}};
  const std::vector<FeatureVersion> page = {{5, 2}, {31, 3}};
  // Feature 5 is already listed, so its version changes in place from 1 to 2, while the new 31
  // goes to the end.
  merge_feature_page(list, page);
  EXPECT_EQ(list, (std::vector<FeatureVersion>{{0, 1}, {5, 2}, {31, 3}}));
  EXPECT_TRUE(has_feature(list, 31));
  EXPECT_EQ(feature_version(list, 5), 2);
  EXPECT_EQ(feature_version(list, 8), std::nullopt);
  EXPECT_FALSE(has_feature({}, 0));
  EXPECT_EQ(feature_version({}, 0), std::nullopt);
}

// The first run of three dotted numbers wins, and a fourth is left off. After a failed start such
// as "12.3.x" the search goes on and finds "4.5.6".
TEST(DottedVersion, Table) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"3.3.0-dev", "3.3.0"},
      {"fw 12.3 build 2.21.0", "2.21.0"},
      {"3.3", std::nullopt},
      {"1.2.3.4", "1.2.3"},
      {"", std::nullopt},
      {"1..2.3", std::nullopt},
      {"12.3.x.4.5.6", "4.5.6"},
      {"123456789012345678901234567890", std::nullopt},
      {"v10.200.3000", "10.200.3000"},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(find_dotted_version(text), want) << text;
}

}  // namespace
}  // namespace tamri::protocol
