// The page's capability: which shell commands are granted, to whom, and which addresses
// the link opener may open.
#include <gtest/gtest.h>

#include "packed_fixture.h"
#include "shell/assets.h"
#include "shell/permissions.h"

namespace tamri::shell {
namespace {

// The tests share the one table that resolved() hands out and only read it through a const
// reference, so they may run in any order.
const PermissionTable& table() { return PermissionTable::resolved(); }

// Pins the number of grants as well as the shape of each, so a command added to the table fails
// here until the count is changed too.
TEST(PermissionTableTest, NinetyEightGrantsEachLocalToMainOnly) {
  EXPECT_EQ(table().granted.size(), 98u);
  EXPECT_TRUE(table().refused.empty());
  EXPECT_FALSE(table().checks_own_commands);
  for (const auto& [key, grants] : table().granted) {
    // ASSERT rather than EXPECT, because the lines below index grants[0], which an empty list
    // would not have.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local_only) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
    // Comparing two booleans checks both directions: the open_url grant must carry a scope, and a
    // grant under another key must not.
    EXPECT_EQ(grants[0].scope.has_value(), key == "plugin:opener|open_url") << key;
  }
}

TEST(PermissionTableTest, GrantedAndRefusedCommands) {
  for (const char* key : {"plugin:process|restart", "plugin:window|is_maximized", "plugin:window|title",
                          "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                          "plugin:updater|download_and_install", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:app|version", "plugin:opener|open_url"})
    EXPECT_TRUE(table().check(key, true, "main")) << key;
  // Several of these sit next to a granted key. "plugin:window|Title" differs from the granted
  // "title" only in its capital, so keys must be matched with regard to case.
  for (const char* key : {"plugin:process|exit", "plugin:opener|reveal_item_in_dir", "plugin:opener|open_path",
                          "plugin:window|close", "plugin:window|minimize", "plugin:window|set_title",
                          "plugin:app|exit", "plugin:webview|create_webview", "plugin:nothing|at_all",
                          "plugin:window|Title"})
    EXPECT_FALSE(table().check(key, true, "main")) << key;
}

// Takes a command that is granted for (true, "main") and changes one argument at a time, so that
// each refusal has a single cause.
TEST(PermissionTableTest, OnlyTheOwnPageInWindowMainIsGranted) {
  EXPECT_FALSE(table().check("plugin:app|version", false, "main"));
  EXPECT_FALSE(table().check("plugin:app|version", true, "other"));
  EXPECT_FALSE(table().check("plugin:app|version", true, "main2"));
  // The result is nested: the outer optional says whether the command is granted, the inner one
  // holds the number of the scope that goes with the grant.
  auto scope = table().check("plugin:opener|open_url", true, "main");
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, std::optional<std::uint64_t>(1));
}

TEST(PermissionTableTest, LinkOpenerScope) {
  const std::string fi = "https://" + std::string(kFinnishSiteHost);
  const std::string com = "https://" + std::string(kInternationalSiteHost);
  const std::string privacy = "https://" + std::string(kPrivacySiteHost);
  // "mailto:" with nothing after it passes, so the part behind that scheme may be empty. Behind a
  // site's slash, a path, a query and a fragment are all accepted.
  for (const std::string& url : {fi + "/", com + "/en", com + "/de/some/path?q=1#frag", privacy + "/policy",
                                 std::string("mailto:someone@example.org"), std::string("mailto:"),
                                 std::string("x-apple.systempreferences:com.apple.preferences.Bluetooth")})
    EXPECT_TRUE(table().url_admitted(url, false)) << url;
  // The near misses matter most: http for https, the scheme in capitals, and the site without its
  // final slash. That slash is what tells the site from a longer host name that merely starts with
  // it.
  for (const std::string& url :
       {"http://" + std::string(kInternationalSiteHost) + "/", std::string("tel:+358401234567"),
        std::string("https://example.org/"), "HTTPS://" + std::string(kInternationalSiteHost) + "/",
        com, com + ".evil.example/", "https://evil.example/" + com + "/", std::string("file:///etc/passwd")})
    EXPECT_FALSE(table().url_admitted(url, false)) << url;
  // Naming an application to open with is admitted by no entry.
  EXPECT_FALSE(table().url_admitted(com + "/", true));
  EXPECT_FALSE(table().url_admitted("mailto:a@b.c", true));
}

TEST(NoticeLinksTest, RepositoryAddressesToLinks) {
  struct Case {
    const char* repository;
    std::optional<std::string> link;
  };
  for (const auto& [repository, link] : std::initializer_list<Case>{
           {"https://github.com/sveltejs/svelte", "https://github.com/sveltejs/svelte"},
           {"  http://www.zlib.net ", "http://www.zlib.net"},
           {"git://git.example.org/lib.git", "https://git.example.org/lib.git"},
           {"git@github.com:owner/name.git", "https://github.com/owner/name.git"},
           {"git@gitlab.example:owner/name.git", std::nullopt},
           {"git+https://github.com/sveltejs/kit.git", std::nullopt},
           {"lukeed/clsx", std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(repository_link(repository), link) << repository;
}

// The shipped list's links and the media entries' projects reach the system browser as
// the web view asks for them; anything else, a near miss included, does not.
TEST(NoticeLinksTest, AdmitsTheShippedLinksOnly) {
  // Each entry exercises a different case: a plain address, two that are rewritten, one that
  // yields no link, and a number where text is expected, which must not spoil the entries around
  // it.
  const std::string list = R"({"app": [{"name": "ffmpeg", "repository": "https://ffmpeg.org"},
                                       {"name": "zlib", "repository": "git://git.example.org/zlib.git"}],
                               "ui": [{"name": "svelte", "repository": "git@github.com:sveltejs/svelte.git"},
                                      {"name": "clsx", "repository": "lukeed/clsx"},
                                      {"name": "odd", "repository": 7}],
                               "texts": {}})";
  // Locals are destroyed in reverse order, so the links go before the provider, and the provider
  // before the fixture it was made from.
  testing::PackedFixture fixture({{"/index.html", "<p>i</p>"}, {"/licences.json", list}});
  AssetProvider assets(fixture.bundle());
  NoticeLinks links(assets);
  for (const char* url : {"https://ffmpeg.org/", "https://git.example.org/zlib.git", "https://github.com/sveltejs/svelte.git",
                          "https://github.com/m4rc1e/mavenproFont", "https://github.com/lipis/flag-icons",
                          "https://github.com/google/material-design-icons"})
    EXPECT_TRUE(links.admits(url)) << url;
  // The whole address has to match: a deeper path, a missing ".git" or http in place of https is
  // enough for a refusal.
  for (const char* url : {"https://ffmpeg.org/download", "https://github.com/sveltejs/svelte", "https://github.com/lukeed/clsx",
                          "lukeed/clsx", "https://example.org/", "https://github.com/google/material-design-icons/x",
                          "http://github.com/lipis/flag-icons", ""})
    EXPECT_FALSE(links.admits(url)) << url;

  // Without a readable list only the media entries' projects are admitted.
  testing::PackedFixture broken({{"/index.html", "<p>i</p>"}, {"/licences.json", "{\"app\": ["}});
  AssetProvider broken_assets(broken.bundle());
  NoticeLinks media_only(broken_assets);
  EXPECT_TRUE(media_only.admits("https://github.com/lipis/flag-icons"));
  // The full list admitted this very address above, so the refusal shows that it came from the
  // list and not from the media entries.
  EXPECT_FALSE(media_only.admits("https://ffmpeg.org/"));
}

TEST(GlobTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star spans any run of characters, slashes and the empty run included, while "?" takes
  // exactly one. A bracket that is never closed stands for itself, and the pattern must cover the
  // whole text, so "main" does not match "main2".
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
