// The update channel and the staging rewrite of the feed endpoints.
#include "app_update/channel.h"

#include <gtest/gtest.h>

namespace tamri::app_update {
namespace {

TEST(Channel, Table) {
  // Space around the value is trimmed, the ideographic space U+3000 included, and ASCII case is
  // ignored. Space inside the word, further characters and broken UTF-8 do not match. The last row
  // begins with the long s, U+017F, which Unicode case folding would turn into a plain s; it must
  // not count as one.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"staging", true},      {"  staging\t", true},   {"STAGING", true},     {"\u3000StAgInG\n", true},
      {"staging1", false},    {"stag ing", false},     {"", false},           {std::nullopt, false},
      {"stable", false},      {"\xFFstaging", false},  {"staging\xC3", false}, {"ſtaging", false},
  };
  for (const auto& [value, staging] : cases) {
    platform::MapEnvironment env;
    // Left unset for nullopt, so an absent variable and an empty one are tested apart.
    if (value) env.set("TAMRI_APP_UPDATE_CHANNEL", *value);
    EXPECT_EQ(is_staging_channel(env), staging) << value.value_or("<unset>");
  }
}

// The argument is pasted in as raw JSON, so a test can also pass a value of the wrong type.
json::Value plugins_with(std::string_view endpoints_json) {
  return json::parse(std::string(R"({"updater":{"endpoints":)") + std::string(endpoints_json) + "}}").value();
}

TEST(StagingEndpoints, Rewrites) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h.example/a/latest.json", "https://h.example/a/staging/latest.json"},
      {"https://h.example/a/", "https://h.example/a/staging/"},
      {"https://h.example/a/latest.json?x=1", "https://h.example/a/staging/latest.json?x=1"},
      {"https://h.example/a/latest.json?p=b/c", "https://h.example/a/latest.json?p=b/staging/c"},
      {"https://h.example", "https://staging/h.example"},
  };
  for (const auto& [endpoint, staged] : cases) {
    auto got = staging_endpoints(plugins_with("[\"" + std::string(endpoint) + "\"]"));
    ASSERT_TRUE(got) << endpoint << ": " << got.error();
    EXPECT_EQ(*got, std::vector<std::string>{std::string(staged)}) << endpoint;
  }
  auto two = staging_endpoints(plugins_with(R"(["https://a.example/x.json","https://b.example/y/z.json"])"));
  EXPECT_EQ(*two, (std::vector<std::string>{"https://a.example/staging/x.json", "https://b.example/y/staging/z.json"}));
  // An empty list is a valid result, unlike a missing one, which is an error.
  EXPECT_EQ(*staging_endpoints(plugins_with("[]")), std::vector<std::string>{});
}

TEST(StagingEndpoints, Failures) {
  EXPECT_EQ(staging_endpoints(json::Value::object()).error(), "no updater config");
  EXPECT_EQ(staging_endpoints(json::parse(R"({"updater":[]})").value()).error(), "no updater endpoints configured");
  EXPECT_EQ(staging_endpoints(json::parse(R"({"updater":{}})").value()).error(), "no updater endpoints configured");
  EXPECT_EQ(staging_endpoints(plugins_with(R"("https://a/b")")).error(), "no updater endpoints configured");
  // One bad entry fails the whole list, though the first could be rewritten.
  EXPECT_EQ(staging_endpoints(plugins_with(R"(["https://a.example/x.json", 3])")).error(), "endpoint is not a string");
  // There is no slash after which the segment could go.
  EXPECT_EQ(staging_endpoints(plugins_with(R"(["latest.json"])")).error(), "unexpected endpoint shape: latest.json");
  // This one has a slash and is rewritten to "a/staging/b", but that is no full address. Only the
  // start of the message is compared, leaving the reason after it open.
  auto relative = staging_endpoints(plugins_with(R"(["a/b"])"));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().rfind("bad staging url a/staging/b: ", 0), 0u) << relative.error();
}

// Checks the program's own configuration rather than a made-up one, and that its address survives
// the staging rewrite.
TEST(Configuration, OneLinuxFeedEndpoint) {
  auto plugins = plugins_config();
  const auto& endpoints = plugins["updater"]["endpoints"];
  ASSERT_EQ(endpoints.size(), 1u);
  const auto endpoint = endpoints[0].get<std::string>();
  EXPECT_EQ(url_scheme(endpoint), "https");
  EXPECT_NE(endpoint.find("/tamri-desktop-app-linux/latest.json"), std::string::npos);
  EXPECT_EQ(staging_endpoints(plugins)->at(0).find("/tamri-desktop-app-linux/staging/latest.json") !=
                std::string::npos,
            true);
}

}  // namespace
}  // namespace tamri::app_update
