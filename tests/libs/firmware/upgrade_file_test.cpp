// Upgrade-file check over small files built here section by section.
#include "firmware/upgrade_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamri::firmware {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = UpgradeFileError::Kind;

// FileBuilder puts an upgrade file together in memory, and parse_upgrade_file must either accept
// it or name the first rule it breaks. Header, sections and footer share one layout: eight bytes
// of id, a length written highest byte first, then that many bytes of body. The builder appends in
// call order and checks nothing, so the same calls also make files with a missing or misplaced
// footer. Some refusals are made by changing bytes of a finished file at fixed offsets, which
// depend on this layout.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Builds an upgrade file: header (magic + version digit, length, body), then sections.
struct FileBuilder {
  Bytes bytes;

  FileBuilder& header(const std::string& variant = "QMX70_2\0", char digit = '1',
                      std::size_t extra_body = 0) {
    bytes.insert(bytes.end(), {'A', 'P', 'P', 'U', 'H', 'D', 'R'});
    bytes.push_back(static_cast<std::uint8_t>(digit));
    // The body is the 8-byte variant plus any extra, so a header takes 12 + 8 + extra_body bytes,
    // 20 by default.
    put_u32(bytes, static_cast<std::uint32_t>(8 + extra_body));
    std::string v = variant;
    // A literal loses its trailing NULs when it becomes a std::string, and the resize puts them
    // back: "QMX70_2" has 7 characters and gets one NUL.
    v.resize(8, '\0');
    bytes.insert(bytes.end(), v.begin(), v.end());
    bytes.insert(bytes.end(), extra_body, 0xAB);
    return *this;
  }
  // The id is written as given, without padding, so it must have exactly 8 characters or the
  // fields after it shift. A section takes 12 + length bytes.
  FileBuilder& section(const std::string& id, std::size_t length, std::uint8_t fill = 0x5A) {
    bytes.insert(bytes.end(), id.begin(), id.end());
    put_u32(bytes, static_cast<std::uint32_t>(length));
    bytes.insert(bytes.end(), length, fill);
    return *this;
  }
  FileBuilder& footer(std::size_t length = 0) { return section("APPUPFTR", length); }
  Bytes build() const { return bytes; }
};

TEST(UpgradeFile, MinimalFileIsValidAndHashesEveryByte) {
  const Bytes file = FileBuilder{}.header(std::string("ABCDEFGH")).footer().build();
  // 20 bytes of header and 12 of empty footer.
  ASSERT_EQ(file.size(), 32u);
  auto parsed = parse_upgrade_file(file);
  ASSERT_TRUE(parsed) << upgrade_file_error_text(parsed.error());
  EXPECT_EQ(parsed->variant, "ABCDEFGH");
  std::string hex;
  for (auto b : upgrade_file_digest(file)) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(parsed->sha256, hex);
  EXPECT_EQ(parsed->sha256.size(), 64u);
}

TEST(UpgradeFile, DigestIsStandardSha256) {
  const std::string abc = "abc";
  const auto digest = upgrade_file_digest({reinterpret_cast<const std::uint8_t*>(abc.data()), 3});
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(UpgradeFile, FileIdIsLastMd5WordLittleEndian) {
  const std::string abc = "abc";
  // The MD5 of "abc" ends in the bytes 28 E1 7F 72, which read lowest byte first give 0x727FE128.
  EXPECT_EQ(upgrade_file_id({reinterpret_cast<const std::uint8_t*>(abc.data()), 3}), 0x727FE128u);
}

TEST(UpgradeFile, SectionsBeforeTheFooterPassWhateverTheirIds) {
  const Bytes file = FileBuilder{}
                         .header("QMX40\0\0\0", '9', 20)
                         .section("PARTDATA", 100)
                         .section("WHATEVER", 0)
                         .section("PARTDATA", 3)
                         .footer(16)
                         .build();
  auto parsed = parse_upgrade_file(file);
  ASSERT_TRUE(parsed) << upgrade_file_error_text(parsed.error());
  // The explicit length 8 is needed, since without it the expected string would stop at the first
  // NUL, after 5 characters.
  EXPECT_EQ(parsed->variant, std::string("QMX40\0\0\0", 8));  // NULs are kept
}

TEST(UpgradeFile, InvalidUtf8VariantBytesBecomeReplacementCharacters) {
  // The literal is split so that C, D, E and F are not taken as more hex digits of \xFF. The C3 at
  // the end opens a two-byte character that the 8-byte field cuts off.
  Bytes file = FileBuilder{}.header("AB\xFF" "CDEF\xC3").footer().build();
  auto parsed = parse_upgrade_file(file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->variant, "AB\xEF\xBF\xBD" "CDEF\xEF\xBF\xBD");
}

TEST(UpgradeFile, Utf8LossyFollowsTheMaximalSubpartRule) {
  auto lossy = [](Bytes b) { return utf8_lossy(b); };
  EXPECT_EQ(lossy({0xC3, 0xA4}), "\xC3\xA4");
  EXPECT_EQ(lossy({0xE2, 0x82, 0x41}), "\xEF\xBF\xBD" "A");          // truncated 3-byte: one U+FFFD
  // A0 may not follow ED in UTF-8, so the three bytes fail one by one and give three replacement
  // characters, unlike the cut sequence above, which gives one.
  EXPECT_EQ(lossy({0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(lossy({0xC0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

struct Refusal {
  const char* name;
  Bytes file;
  // For SectionOverrun this also holds the offset where the failing section starts.
  UpgradeFileError error;
};

std::vector<Refusal> refusals() {
  const Bytes valid = FileBuilder{}.header().section("PARTDATA", 10).footer(4).build();
  std::vector<Refusal> r;
  r.push_back({"empty", {}, {Kind::NoHeader}});
  // One byte short of the 12 that hold magic, digit and length.
  r.push_back({"eleven bytes", Bytes(valid.begin(), valid.begin() + 11), {Kind::NoHeader}});
  Bytes bad_magic = valid;
  bad_magic[3] = 'X';
  r.push_back({"bad magic", bad_magic, {Kind::NoHeader}});
  Bytes letter = valid;
  letter[7] = 'a';
  r.push_back({"letter for version", letter, {Kind::NoHeader}});
  Bytes short_body = FileBuilder{}.header().footer().build();
  // Byte 11 is the lowest byte of the header length: 8 becomes 7, too short for the variant.
  short_body[11] = 7;
  r.push_back({"header body 7", short_body, {Kind::NoHeader}});
  Bytes huge_body = valid;
  // Byte 8 is the highest byte of the length, which becomes 0xFF000008.
  huge_body[8] = 0xFF;
  r.push_back({"header past end", huge_body, {Kind::NoHeader}});
  r.push_back({"header only", FileBuilder{}.header().build(), {Kind::NoFooter}});
  r.push_back({"partdata last", FileBuilder{}.header().section("PARTDATA", 4).build(), {Kind::NoFooter}});
  r.push_back({"footer in the middle",
               FileBuilder{}.header().footer(2).section("PARTDATA", 4).build(),
               {Kind::NoFooter}});
  Bytes cut_head = FileBuilder{}.header().section("PARTDATA", 4).build();
  // A whole id but two of the four length bytes. The section starts at 20 + 12 + 4 = 36, the
  // offset reported.
  cut_head.insert(cut_head.end(), {'A', 'P', 'P', 'U', 'P', 'F', 'T', 'R', 0, 0});
  r.push_back({"section head cut", cut_head, {Kind::SectionOverrun, 36}});
  Bytes long_footer = FileBuilder{}.header().section("PARTDATA", 4).footer(8).build();
  long_footer.resize(long_footer.size() - 1);
  r.push_back({"section past end", long_footer, {Kind::SectionOverrun, 36}});
  Bytes max_length = FileBuilder{}.header().build();
  // The end would be 32 + 0xFFFFFFF0, which wraps to 16 in 32 bits and would look like a place
  // inside the file.
  max_length.insert(max_length.end(), {'A', 'P', 'P', 'U', 'P', 'F', 'T', 'R', 0xFF, 0xFF, 0xFF, 0xF0});
  r.push_back({"section length near 2^32", max_length, {Kind::SectionOverrun, 20}});
  return r;
}

TEST(UpgradeFile, EachRefusalIsTheFirstFailingRule) {
  for (const auto& c : refusals()) {
    auto parsed = parse_upgrade_file(c.file);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name << ": " << upgrade_file_error_text(parsed.error());
  }
}

TEST(UpgradeFile, SizeLimitIsSixteenMebibytesInclusive) {
  // A valid file of exactly the limit: header, one big section, footer.
  const std::size_t limit = 16'777'216;
  // Takes off the 20-byte header, the 12-byte section head and the 12-byte footer.
  const std::size_t data = limit - 20 - 12 - 12;
  Bytes file = FileBuilder{}.header().section("PARTDATA", data, 0).footer().build();
  ASSERT_EQ(file.size(), limit);
  EXPECT_TRUE(parse_upgrade_file(file));
  // The extra byte also leaves the file without a footer at its end, so TooLarge shows that the
  // size is checked first.
  file.push_back(0);
  auto parsed = parse_upgrade_file(file);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), (UpgradeFileError{Kind::TooLarge, 16'777'217}));
}

TEST(UpgradeFile, ErrorTexts) {
  EXPECT_EQ(upgrade_file_error_text({Kind::TooLarge, 16'777'217}),
            "file is 16777217 bytes, more than any firmware image");
  EXPECT_EQ(upgrade_file_error_text({Kind::NoHeader}),
            "no APPUHDR header: not a Qualcomm DFU upgrade file");
  EXPECT_EQ(upgrade_file_error_text({Kind::SectionOverrun, 36}),
            "section at byte 36 runs past the end of the file");
  EXPECT_EQ(upgrade_file_error_text({Kind::NoFooter}),
            "the file does not end with the APPUPFTR footer");
}

}  // namespace
}  // namespace tamri::firmware
