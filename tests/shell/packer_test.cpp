// The build-time packer: script hashes, inline-script extraction, and a table that the
// program's lookup reads back exactly.
#include <gtest/gtest.h>

#include "pack.h"
#include "packed_fixture.h"
#include "shell/assets.h"

namespace tamri::pack {
namespace {

TEST(PackerTest, ScriptHashIsBase64Sha256InPolicyForm) {
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  // A SHA-256 digest is 32 bytes, or 44 base64 characters; with the seven of "sha256-" and two
  // quotes that makes 53.
  EXPECT_EQ(script_hash("alert(1)").size(), 53u);
}

TEST(PackerTest, InlineScriptsAreTakenExactlyAndOnlyWithoutSrc) {
  // Tags and attributes match in any case, so SRC counts as src, while data-src does not and
  // <scripts> is another element.
  std::string html =
      "<html><head><script src=\"/a.js\"></script><script type=\"module\" SRC='/b.js'></script>"
      "<meta data-script-src=\"x\"></head><body><div><SCRIPT>\n\t\tconsole.log(\"x\");\n\t</SCRIPT>"
      "<script type=\"module\" data-src=\"y\">alert(1)</script><scripts>not one</scripts></div></body></html>";
  auto scripts = inline_scripts(html);
  ASSERT_EQ(scripts.size(), 2u);
  // Line breaks and tabs are kept, since the hash covers each byte between the tags.
  EXPECT_EQ(scripts[0], "\n\t\tconsole.log(\"x\");\n\t");
  EXPECT_EQ(scripts[1], "alert(1)");
  EXPECT_EQ(script_hash(scripts[0]), "'sha256-30iCdI1iv0rRBVpK4yPDXffOVaBwGGmk4OoSDx4Fnbk='");
}

TEST(PackerTest, HashesCoverEveryScriptFileSortedAndEachPagesInlineScripts) {
  shell::testing::PackedFixture fixture({
      {"/index.html", "<script>alert(1)</script><script src=\"/z.js\"></script>"},
      {"/z.js", "z"},
      {"/a/b.js", "b"},
      {"/about.html", "<p>no scripts</p>"},
      {"/style.css", "body{}"},
  });
  const auto& packed = fixture.packed();
  std::vector<std::string> want = {script_hash("z"), script_hash("b")};
  // Global hashes are ordered by their own text, not by path, so the expected list is sorted as
  // well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(packed.global_script_hashes, want);
  // Both HTML pages have an entry, ordered by path, even the one without inline scripts. The
  // script loaded through src appears only among the global hashes.
  ASSERT_EQ(packed.page_script_hashes.size(), 2u);
  EXPECT_EQ(packed.page_script_hashes[0].first, "/about.html");
  EXPECT_TRUE(packed.page_script_hashes[0].second.empty());
  EXPECT_EQ(packed.page_script_hashes[1].second, std::vector<std::string>{script_hash("alert(1)")});
}

TEST(PackerTest, EveryFileReadsBackThroughTheProgramsLookup) {
  std::vector<InputFile> files;
  // Sizes run from 0 to 59 * 37 = 2183 bytes, so c0.js is empty too.
  for (int i = 0; i < 60; ++i) files.push_back({"/_app/immutable/chunks/c" + std::to_string(i) + ".js", std::string(i * 37, 'a' + i % 26)});
  files.push_back({"/empty.json", ""});
  auto copy = files;
  shell::testing::PackedFixture fixture(std::move(files));
  // A power of two shares no bit with the number below it: 64 & 63 is 0. The 61 files therefore
  // need at least 64 slots.
  ASSERT_EQ(fixture.packed().slots.size() & (fixture.packed().slots.size() - 1), 0u);
  shell::AssetProvider provider(fixture.bundle());
  for (const auto& f : copy) {
    auto got = provider.get(f.path);
    ASSERT_TRUE(got) << f.path;
    EXPECT_EQ(*got, f.bytes) << f.path;
  }
  // The name after the last one packed must find nothing, whatever slot it leads to.
  EXPECT_FALSE(provider.get("/_app/immutable/chunks/c60.js"));
}

TEST(PackerTest, ChangingOneByteOfAScriptChangesItsHash) {
  shell::testing::PackedFixture before(std::vector<InputFile>{{"/app.js", "let a = 1;"}});
  shell::testing::PackedFixture after(std::vector<InputFile>{{"/app.js", "let a = 2;"}});
  // With one script in each table, the lists differ only if that script's hash does.
  EXPECT_NE(before.packed().global_script_hashes, after.packed().global_script_hashes);
}

TEST(PackerTest, DuplicatePathsAreRefused) {
  // Neither file wins, although their contents differ; the packer returns an error.
  EXPECT_FALSE(pack_assets({{"/a.js", "1"}, {"/a.js", "2"}}, 5));
}

}  // namespace
}  // namespace tamri::pack
