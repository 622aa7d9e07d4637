// The page's capability: which shell commands are granted, to whom, and which addresses
// the link opener may open.
#include <gtest/gtest.h>

#include "shell/permissions.h"

namespace tamri::shell {
namespace {

const PermissionTable& table() { return PermissionTable::resolved(); }

TEST(PermissionTableTest, NinetyEightGrantsEachLocalToMainOnly) {
  EXPECT_EQ(table().granted.size(), 98u);
  EXPECT_TRUE(table().refused.empty());
  EXPECT_FALSE(table().checks_own_commands);
  for (const auto& [key, grants] : table().granted) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local_only) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
    EXPECT_EQ(grants[0].scope.has_value(), key == "plugin:opener|open_url") << key;
  }
}

TEST(PermissionTableTest, GrantedAndRefusedCommands) {
  for (const char* key : {"plugin:process|restart", "plugin:window|is_maximized", "plugin:window|title",
                          "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                          "plugin:updater|download_and_install", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:app|version", "plugin:opener|open_url"})
    EXPECT_TRUE(table().check(key, true, "main")) << key;
  for (const char* key : {"plugin:process|exit", "plugin:opener|reveal_item_in_dir", "plugin:opener|open_path",
                          "plugin:window|close", "plugin:window|minimize", "plugin:window|set_title",
                          "plugin:app|exit", "plugin:webview|create_webview", "plugin:nothing|at_all",
                          "plugin:window|Title"})
    EXPECT_FALSE(table().check(key, true, "main")) << key;
}

TEST(PermissionTableTest, OnlyTheOwnPageInWindowMainIsGranted) {
  EXPECT_FALSE(table().check("plugin:app|version", false, "main"));
  EXPECT_FALSE(table().check("plugin:app|version", true, "other"));
  EXPECT_FALSE(table().check("plugin:app|version", true, "main2"));
  auto scope = table().check("plugin:opener|open_url", true, "main");
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, std::optional<std::uint64_t>(1));
}

TEST(PermissionTableTest, LinkOpenerScope) {
  const std::string fi = "https://" + std::string(kFinnishSiteHost);
  const std::string com = "https://" + std::string(kInternationalSiteHost);
  const std::string privacy = "https://" + std::string(kPrivacySiteHost);
  for (const std::string& url : {fi + "/", com + "/en", com + "/de/some/path?q=1#frag", privacy + "/policy",
                                 std::string("mailto:someone@example.org"), std::string("mailto:"),
                                 std::string("x-apple.systempreferences:com.apple.preferences.Bluetooth")})
    EXPECT_TRUE(table().url_admitted(url, false)) << url;
  for (const std::string& url :
       {"http://" + std::string(kInternationalSiteHost) + "/", std::string("tel:+358401234567"),
        std::string("https://example.org/"), "HTTPS://" + std::string(kInternationalSiteHost) + "/",
        com, com + ".evil.example/", "https://evil.example/" + com + "/", std::string("file:///etc/passwd")})
    EXPECT_FALSE(table().url_admitted(url, false)) << url;
  // Naming an application to open with is admitted by no entry.
  EXPECT_FALSE(table().url_admitted(com + "/", true));
  EXPECT_FALSE(table().url_admitted("mailto:a@b.c", true));
}

TEST(GlobTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (auto [pattern, text, match] : std::initializer_list<Case>{
           {"main", "main", true},
           {"main", "Main", false},
           {"main", "main2", false},
           {"*", "", true},
           {"a*", "a/b/c", true},
           {"a*c", "abXc", true},
           {"a*c", "abXd", false},
           {"a?c", "abc", true},
           {"a?c", "ac", false},
           {"[ab]x", "bx", true},
           {"[ab]x", "cx", false},
           {"[!ab]x", "cx", true},
           {"[a-c]", "b", true},
           {"[a", "[a", true},
           {"*.js", ".js", true},
           {"**x", "abx", true},
       })
    EXPECT_EQ(glob_match(pattern, text), match) << pattern << " vs " << text;
}

}  // namespace
}  // namespace tamri::shell
