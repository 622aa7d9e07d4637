// Serving the page from the embedded table: fallbacks, case sensitivity, media types,
// and the policy with its script hashes only on HTML.
#include <gtest/gtest.h>

#include "pack.h"
#include "packed_fixture.h"
#include "shell/app_config.h"
#include "shell/assets.h"

namespace tamri::shell {
namespace {

// The text between the script tags, start(), is hashed again in the policy test, so a change here
// has to be made there too.
constexpr const char* kIndex = "<html><body><div><script>start()</script></div></body></html>";

// Members are built in declaration order, so the table is packed before assets is made from its
// bundle, and assets is destroyed first.
class ServeTest : public ::testing::Test {
 protected:
  // The font's bytes begin with a NUL, so its length is given; from the bare literal the string
  // would be empty. The two .js files, with different contents, supply the two global hashes that
  // the policy test counts.
  testing::PackedFixture fixture{{
      {"/index.html", kIndex},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/_app/immutable/entry/start.js", "export const start = 1;"},
      {"/_app/immutable/chunks/a b.js", "export {};"},
      {"/_app/version.json", "{\"version\":\"1\"}"},
      {"/_app/immutable/assets/0.css", "body{}"},
      {"/_app/immutable/assets/font.ttf", std::string("\0\1\0\0", 4)},
      {"/assets/products/dongle.webp", "RIFF....WEBP"},
      {"/favicon.png", "\x89PNG"},
  }};
  AssetProvider assets{fixture.bundle()};
};

TEST_F(ServeTest, PathsResolveThroughTheFallbacks) {
  struct Case {
    const char* request;
    const char* served;
  };
  // A path without an extension finds its .html file, then a folder finds its index.html, and
  // anything else gets the entry page. Percent escapes are decoded before the lookup, so %2F acts
  // as a slash and %20 finds the name with a space.
  for (auto [request, served] : std::initializer_list<Case>{
           {"/", "/index.html"},
           {"", "/index.html"},
           {"/nowhere/at/all", "/index.html"},
           {"/about", "/about.html"},
           {"/about/", "/about.html"},
           {"/docs", "/docs/index.html"},
           {"/docs/", "/docs/index.html"},
           {"/_app/immutable/chunks/a%20b.js", "/_app/immutable/chunks/a b.js"},
           {"/_app%2Fversion.json", "/_app/version.json"},
           {"//assets//products/dongle.webp", "/assets/products/dongle.webp"},
           // Lookups are case-sensitive: a different case is no file, so the entry page.
           {"/Favicon.png", "/index.html"},
           {"/ABOUT", "/index.html"},
       }) {
    auto r = serve_asset(assets, request);
    // The fallback is a normal answer: an unknown path gives 200 with the entry page, not 404.
    EXPECT_EQ(r.status, 200) << request;
    EXPECT_EQ(r.path, served) << request;
  }
}

TEST_F(ServeTest, MediaTypesFollowTheFileKind) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (auto [path, type] : std::initializer_list<Case>{
           {"/", "text/html"},
           {"/_app/immutable/entry/start.js", "text/javascript"},
           {"/_app/immutable/assets/0.css", "text/css"},
           {"/_app/version.json", "application/json"},
           {"/favicon.png", "image/png"},
           {"/assets/products/dongle.webp", "image/webp"},
           {"/_app/immutable/assets/font.ttf", "application/font-sfnt"},
       })
    EXPECT_EQ(serve_asset(assets, path).media_type, type) << path;
  // This file is not in the table, so the type comes from the path alone.
  EXPECT_EQ(media_type_of("/_app/immutable/assets/maven-pro-latin-wght-normal.woff2"), "font/woff2");
}

TEST_F(ServeTest, BodyIsTheDecompressedFile) {
  auto r = serve_asset(assets, "/_app/immutable/assets/font.ttf");
  EXPECT_EQ(r.body, std::string("\0\1\0\0", 4));
  EXPECT_EQ(serve_asset(assets, "/").body, kIndex);
}

TEST_F(ServeTest, PolicyOnlyOnHtmlWithPageThenGlobalHashes) {
  EXPECT_FALSE(serve_asset(assets, "/assets/products/dongle.webp").csp);
  EXPECT_FALSE(serve_asset(assets, "/_app/immutable/entry/start.js").csp);

  auto index = serve_asset(assets, "/");
  ASSERT_TRUE(index.csp);
  std::vector<std::string> hashes = {pack::script_hash("start()")};
  for (const auto& h : fixture.packed().global_script_hashes) hashes.push_back(h);
  // One hash for the page's inline script plus two for the .js files. It is asserted because
  // hashes[2] is read below.
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(*index.csp, compose_csp(hashes));
  // The semicolon straight after the third hash shows that nothing else follows in script-src.
  EXPECT_NE(index.csp->find("script-src 'self' 'unsafe-inline' " + hashes[0] + " " + hashes[1] + " " + hashes[2] + ";"),
            std::string::npos);

  // A page without inline scripts still carries the global hashes.
  auto about = serve_asset(assets, "/about");
  ASSERT_TRUE(about.csp);
  EXPECT_EQ(*about.csp, compose_csp(fixture.packed().global_script_hashes));
}

TEST(ComposeCspTest, ConfiguredDirectivesInOrder) {
  // Empty lists add no stray spaces, and the last directive has no semicolon.
  EXPECT_EQ(compose_csp({}),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: app://localhost; font-src 'self'; connect-src 'self' ipc: app://localhost; "
            "object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'none'");
  // The second list goes to style-src; the first goes to script-src.
  std::vector<std::string> styles = {"'sha256-s'"};
  EXPECT_NE(compose_csp({}, styles).find("style-src 'self' 'unsafe-inline' 'sha256-s';"), std::string::npos);
}

TEST(ServeBrokenTableTest, UndecodableStreamIsAbsentAndNoEntryPageIsNotFound) {
  testing::PackedFixture fixture({{"/index.html", "<p>i</p>"}, {"/a.js", "1"}});
  auto& packed = fixture.packed();
  // The stream is overwritten in place, because the bundle points into this blob and the slots
  // keep their offsets and sizes. Only the entry page is damaged, so /a.js must still be served.
  for (const auto& e : packed.slots)
    if (e.path == "/index.html")
      for (std::uint32_t i = 0; i < e.size; ++i) packed.blob[e.offset + i] = '\xFF';
  AssetProvider assets(fixture.bundle());
  EXPECT_FALSE(assets.get("/index.html"));
  EXPECT_EQ(serve_asset(assets, "/a.js").status, 200);
  EXPECT_EQ(serve_asset(assets, "/").status, 404);
  // An unknown path falls back to the entry page, which counts as absent here, so the last resort
  // is 404.
  EXPECT_EQ(serve_asset(assets, "/missing").status, 404);
}

TEST(AssetPathTest, Normalisation) {
  EXPECT_EQ(normalize_asset_path("index.html"), "/index.html");
  EXPECT_EQ(normalize_asset_path("//a///b/"), "/a/b");
  // Empty input stays empty and does not become "/", though other paths gain a leading slash.
  EXPECT_EQ(normalize_asset_path(""), "");
}

}  // namespace
}  // namespace tamri::shell
