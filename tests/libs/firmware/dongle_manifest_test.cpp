// The dongle firmware manifest: reader messages (object and array forms), versions, the
// path rule, URLs, signatures failing closed, image checks and the manifest choice.
#include <gtest/gtest.h>

#include <string>

#include "firmware/dongle_manifest.h"
#include "support/rsa_signer.h"

namespace tamri::firmware {
namespace {

// Manifest texts, versions, paths and a small image are built in memory, handed to the firmware
// library, and the returned value or exact error text is compared. The JSON builders nest:
// package_json goes into release_json, which goes into manifest_json, and error_text turns the
// parse outcome into one string for the tables. bytes_of is a view of the string it is given, so
// that string must live until the call that reads the span has returned. The signature tests share
// one RSA signer, made before the first of them and deleted after the last.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sixty-four hex digits, the length of a SHA-256 in hex, so the manifest reader accepts it. The
// packages that carry it are parsed here but not checked against an image.
const std::string kSha(64, 'a');

// The path is pasted in without escaping, so a quote or backslash in it would change the JSON
// around it and not just the value.
std::string package_json(const std::string& path = "zorpel-dongle/fw/1.4/dongle_fw-1.bin") {
  return R"({"from":["1.2"],"trust_anchor":"adk_reference","path":")" + path + R"(","sha256":")" + kSha +
         R"(","size":10})";
}
// The packages argument is the inside of the array: several packages need their own commas, and
// the empty default gives an empty list.
std::string release_json(const std::string& version, const std::string& channel = "production",
                         const std::string& packages = "") {
  return R"({"version":")" + version + R"(","build_id":"b","channel":")" + channel + R"(","packages":[)" + packages +
         "]}";
}
std::string manifest_json(const std::string& releases) {
  return R"({"schema":1,"model":"zorpel-dongle","releases":[)" + releases + "]}";
}
// Success becomes "ok" so that one table column can hold both outcomes.
std::string error_text(const std::string& text) {
  auto r = parse_dongle_manifest(bytes_of(text));
  return r ? std::string("ok") : to_string(r.error());
}

// The rows fix the order of the checks as well as the wording. Schema 2 is reported although the
// release beside it lacks the required fields, so the schema is judged first. Likewise [1] fails
// as a Header of 2 elements, while [1,"zorpel-dongle"] gets past that and fails as a Manifest of
// 3.
TEST(DongleManifest, ReaderTable) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {manifest_json(release_json("1.4.0", "production", package_json())), "ok"},
      {R"({"schema":2,"model":"zorpel-dongle","releases":[{"bad":1}]})", "unsupported manifest schema: 2"},
      {R"({"schema":1,"model":"Zorpel-dongle","releases":[]})", "manifest is for another model: Zorpel-dongle"},
      {R"({"schema":1,"model":"zorpel-dongle","releases":[{"version":"1.4.0","channel":"test","packages":[]}]})",
       "failed to parse JSON: missing field `build_id`"},
      {R"({"schema":1,"schema":1,"model":"zorpel-dongle","releases":[]})", "failed to parse JSON: duplicate field `schema`"},
      {R"({"schema":-1,"model":"zorpel-dongle","releases":[]})", "failed to parse JSON: invalid value: integer `-1`, expected u32"},
      {R"({"schema":1,"model":"zorpel-dongle","releases":[],"notes":"x"})", "ok"},
      {manifest_json(release_json("1.4.0", "beta")), "ok"},
      {manifest_json(release_json("1.4.0-dev.1", "beta")),
       "invalid manifest: development version 1.4.0-dev.1 outside the test channel"},
      {manifest_json(release_json("1.4.0") + "," + release_json("1.4.0", "test")), "invalid manifest: duplicate release 1.4.0"},
      {manifest_json(release_json("1.4.0") + "," + release_json("1.4.0-dev.1", "test")), "ok"},
      {manifest_json(release_json("1.4")), "invalid manifest: bad release version 1.4"},
      {manifest_json(release_json("1.4.0", "production",
                                  R"({"from":["1.02"],"trust_anchor":"x","path":"zorpel-dongle/a","sha256":")" + kSha +
                                      R"(","size":1})")),
       "invalid manifest: bad from version 1.02"},
      {manifest_json(release_json("1.4.0", "production", package_json("zorpel-dongle/a//b"))),
       "invalid manifest: unsafe package path zorpel-dongle/a//b"},
      {manifest_json(release_json("1.4.0", "production",
                                  R"({"from":[],"trust_anchor":"x","path":"zorpel-dongle/a","sha256":"abc","size":1})")),
       "invalid manifest: bad sha256 for zorpel-dongle/a"},
      {manifest_json(release_json("1.4.0", "production",
                                  R"({"from":[],"trust_anchor":"x","path":"zorpel-dongle/a","sha256":")" + kSha +
                                      R"(","size":0})")),
       "invalid manifest: zero size for zorpel-dongle/a"},
      // Array forms, with the right and the wrong number of values.
      {R"([1,"zorpel-dongle",[["1.4.0","b","production",[[["1.2"],"adk_reference","zorpel-dongle/a",")" + kSha +
           R"(",5]]]]])",
       "ok"},
      {R"([1,"zorpel-dongle"])", "failed to parse JSON: invalid length 2, expected struct Manifest with 3 elements"},
      {R"([1,"zorpel-dongle",[],4])", "failed to parse JSON: invalid length 4, expected struct Manifest with 3 elements"},
      {R"([1])", "failed to parse JSON: invalid length 1, expected struct Header with 2 elements"},
      {manifest_json(R"(["1.4.0","b","production"])"),
       "failed to parse JSON: invalid length 3, expected struct Release with 4 elements"},
      {manifest_json(R"(["1.4.0","b","production",[[["1.2"],"x","zorpel-dongle/a",")" + kSha + R"(",5,6]]])"),
       "failed to parse JSON: invalid length 6, expected struct Package with 5 elements"},
      // The one-key form of the enumerations.
      {manifest_json(R"({"version":"1.4.0-dev.2","build_id":"b","channel":{"test":null},"packages":[]})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.error) << c.text;
}

// An unfamiliar channel or trust anchor must read as Other and not fail the whole manifest, both
// as a plain string ("beta") and in the one-key form ({"kestan":null}).
TEST(DongleManifest, ChannelsAndAnchorsReadOpen) {
  auto m = parse_dongle_manifest(bytes_of(manifest_json(
      release_json("1.4.0", "beta",
                   R"({"from":["1.2","0.0"],"trust_anchor":{"kestan":null},"path":"zorpel-dongle/a","sha256":")" + kSha +
                       R"(","size":3})"))));
  // Stops the test on a failed parse, because the lines below dereference m.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->releases[0].channel, ReleaseChannel::Other);
  EXPECT_EQ(m->releases[0].packages[0].trust_anchor, TrustAnchor::Other);
  // The one release here has channel Other, which does not count as production, so the answer is a
  // null pointer that callers must expect.
  EXPECT_EQ(latest_production_release(*m), nullptr);
}

TEST(DongleManifest, FromEntries) {
  for (std::string entry : {"1.2", "0.0"}) {
    auto text = manifest_json(release_json(
        "1.4.0", "production",
        R"({"from":[")" + entry + R"("],"trust_anchor":"x","path":"zorpel-dongle/a","sha256":")" + kSha + R"(","size":1})"));
    EXPECT_EQ(error_text(text), "ok") << entry;
  }
  // A from entry is two numbers joined by a dot, without leading zeros. One number, three numbers,
  // a missing second number and an empty text are refused.
  for (std::string entry : {"1.02", "1.2.3", "1", "", "1."}) {
    auto text = manifest_json(release_json(
        "1.4.0", "production",
        R"({"from":[")" + entry + R"("],"trust_anchor":"x","path":"zorpel-dongle/a","sha256":")" + kSha + R"(","size":1})"));
    // The refused entry ends the message as it was written, so the empty entry gives a message
    // that ends in a blank.
    EXPECT_EQ(error_text(text), "invalid manifest: bad from version " + entry) << entry;
  }
}

TEST(DongleManifest, PathRule) {
  // The bad paths cover an empty last segment, a "." segment, a doubled slash, ".." inside a name,
  // a blank, a capital letter in the first directory and a different first directory.
  for (std::string bad : {"zorpel-dongle/", "zorpel-dongle/a/", "zorpel-dongle/a/./b", "zorpel-dongle/a//b",
                          "zorpel-dongle/a..b", "zorpel-dongle/a b", "Zorpel-dongle/a", "zorpel-dongle/./a", "other/a"})
    EXPECT_FALSE(check_package_path(bad)) << bad;
  EXPECT_TRUE(check_package_path("zorpel-dongle/fw/1.4/dongle_fw-1.bin"));
  // The URL builder applies the path rule too: a path that check_package_path refuses gives no URL
  // instead of being joined to the base.
  EXPECT_EQ(dongle_package_url("https://h/tamri-firmwares/", "zorpel-dongle/a//b"), std::nullopt);
  EXPECT_EQ(dongle_package_signature_url("https://h/tamri-firmwares/", "zorpel-dongle/a.bin"),
            "https://h/tamri-firmwares/zorpel-dongle/a.bin.sig");
  EXPECT_EQ(dongle_manifest_url("https://h/tamri-firmwares/", 42), "https://h/tamri-firmwares/zorpel-dongle/firmware-manifest.json?t=42");
  // The .sig goes before the query, not at the end of the URL, and a zero is still written out as
  // t=0.
  EXPECT_EQ(dongle_manifest_signature_url("https://h/tamri-firmwares/", 0),
            "https://h/tamri-firmwares/zorpel-dongle/firmware-manifest.json.sig?t=0");
}

TEST(DongleManifest, VersionsReadShowAndOrder) {
  // The upper bounds that must still read: 4294967295 is the largest 32-bit number, and 255 is the
  // largest dev number.
  for (std::string good : {"1.4.2", "1.4.0-dev.7", "0.0.0", "1.4.0-dev.255", "4294967295.0.0"})
    EXPECT_TRUE(parse_firmware_version(good)) << good;
  // Just outside those bounds: 4294967296, dev.0 and dev.256. 1.4.1-dev.7 fails although
  // 1.4.0-dev.7 reads, because a dev suffix does not go with a patch number of 1.
  for (std::string bad : {"1.4", "1.4.2.1", "01.4.2", "1.4.1-dev.7", "1.4.0-dev.0", "1.4.0-dev.256", "1.4.0-dev.07",
                          "1.4.0-dev.3-dev.4", "4294967296.0.0", "+1.4.2", "1.4.2 ", ""})
    EXPECT_FALSE(parse_firmware_version(bad)) << bad;
  // The shown form drops a zero patch number, so it cannot be read back: parse_firmware_version
  // refuses "1.4" above.
  EXPECT_EQ(format_firmware_version(*parse_firmware_version("1.4.0")), "1.4");
  EXPECT_EQ(format_firmware_version(*parse_firmware_version("1.4.2")), "1.4.2");
  EXPECT_EQ(format_firmware_version(*parse_firmware_version("1.4.0-dev.7")), "1.4-7");
  // Plain text order would get these wrong: dev.10 would come before dev.9, 1.4.0 before its own
  // dev builds, and 1.10.0 before 1.4.1.
  const char* order[] = {"1.4.0-dev.9", "1.4.0-dev.10", "1.4.0", "1.4.1", "1.10.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_EQ(compare_dongle_versions(*parse_firmware_version(order[i]), *parse_firmware_version(order[i + 1])),
              std::strong_ordering::less)
        << order[i];
}

TEST(DongleManifest, Choice) {
  // A channel text other than "production" becomes Test, and the releases carry no packages, since
  // the choice is made on version and channel.
  auto manifest = [](std::vector<std::pair<std::string, std::string>> releases) {
    DongleManifest m{1, "zorpel-dongle", {}};
    for (auto& [v, c] : releases)
      m.releases.push_back({v, "b", c == "production" ? ReleaseChannel::Production : ReleaseChannel::Test, {}});
    return m;
  };
  const auto remote = manifest({{"1.4.0", "production"}});
  const auto same = manifest({{"1.4.0", "production"}, {"1.5.0-dev.1", "test"}});
  const auto newer = manifest({{"1.5.0", "production"}});
  const auto test_only = manifest({{"1.9.0", "test"}});
  // Addresses are compared because the result refers to one of the arguments, which must therefore
  // outlive it. Both sides have 1.4.0 as their production release, the 1.5.0-dev.1 test release
  // does not count, and the tie goes to the first argument.
  EXPECT_EQ(&select_dongle_release(&remote, same), &remote);
  EXPECT_EQ(&select_dongle_release(&remote, newer), &newer);
  // A manifest without a production release loses from either side, even with the higher number
  // 1.9.0.
  EXPECT_EQ(&select_dongle_release(&test_only, remote), &remote);
  EXPECT_EQ(&select_dongle_release(&remote, test_only), &remote);
  // Without a first manifest the second is returned, although it has no production release.
  EXPECT_EQ(&select_dongle_release(nullptr, test_only), &test_only);
  // Equal versions: the later release in the document is the one kept.
  EXPECT_EQ(latest_production_release(manifest({{"1.4.0", "production"}, {"1.3.0", "production"}}))->version, "1.4.0");
}

class DongleSignatures : public ::testing::Test {
 protected:
  // A 4096-bit key makes signatures of 4096 / 8 = 512 bytes, the length that the messages below
  // name.
  static void SetUpTestSuite() { signer = new test::RsaSigner(4096); }
  static void TearDownTestSuite() { delete signer; }
  static test::RsaSigner* signer;
  // Goes through the DER form of the public half, so the verifying side holds nothing of the
  // private key.
  FirmwarePublicKey key() { return *FirmwarePublicKey::from_der(signer->public_der()); }
};
test::RsaSigner* DongleSignatures::signer = nullptr;

TEST_F(DongleSignatures, ManifestSignatureFailsClosed) {
  const std::string text = manifest_json(release_json("1.4.0", "production", package_json()));
  auto signature = signer->sign(text);
  ASSERT_EQ(signature.size(), 512u);
  EXPECT_TRUE(verify_dongle_manifest(bytes_of(text), signature, key()));

  // A wrong length is reported as an encoding error with both lengths, one byte short and one byte
  // long, and not as a failed verification.
  auto short_sig = signature;
  short_sig.pop_back();
  EXPECT_EQ(to_string(verify_dongle_manifest(bytes_of(text), short_sig, key()).error()),
            "invalid signature encoding: expected 512-byte signature, got 511");
  auto long_sig = signature;
  long_sig.push_back(0);
  EXPECT_EQ(to_string(verify_dongle_manifest(bytes_of(text), long_sig, key()).error()),
            "invalid signature encoding: expected 512-byte signature, got 513");

  // One whitespace byte changed in a document that would not even read: the signature
  // fails first and the document is not read.
  std::string bad = "{\"schema\":9 ,\"model\":1}";
  auto bad_sig = signer->sign(bad);
  // Index 11 is the blank after the 9, since the brace, the quoted name, the colon and the digit
  // fill 0 to 10. A tab there means the same in JSON, so a check made on the parsed content would
  // miss the change.
  bad[11] = '\t';
  EXPECT_EQ(verify_dongle_manifest(bytes_of(bad), bad_sig, key()).error().kind, DongleManifestError::Kind::SignatureVerification);

  // The length is right and the text unchanged, so the key alone makes this signature fail.
  test::RsaSigner other(4096);
  EXPECT_EQ(verify_dongle_manifest(bytes_of(text), other.sign(text), key()).error().kind,
            DongleManifestError::Kind::SignatureVerification);

  const std::vector<std::uint8_t> junk{1, 2, 3};
  EXPECT_EQ(FirmwarePublicKey::from_der(junk).error().kind, DongleManifestError::Kind::InvalidPublicKey);
  EXPECT_EQ(key().signature_length(), 512u);
}

TEST_F(DongleSignatures, ImageChecks) {
  const std::vector<std::uint8_t> image{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The hash is put into the manifest in capitals, so the good case below passes only if the
  // comparison ignores letter case.
  std::string upper_sha = sha256_hex(image);
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Package package{{"1.2"}, TrustAnchor::AdkReference, "zorpel-dongle/a.bin", upper_sha, 10};
  const Release release{"1.4.0", "b", ReleaseChannel::Production, {package}};
  const auto signature = signer->sign(image);

  auto good = verify_dongle_image(image, signature, release, package, key());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->version, "1.4.0");
  EXPECT_EQ(*good->bytes, image);

  // Nine bytes also hash differently, so the size message shows that the size is judged before the
  // hash.
  std::vector<std::uint8_t> short_image(image.begin(), image.end() - 1);
  EXPECT_EQ(to_string(verify_dongle_image(short_image, signature, release, package, key()).error()),
            "size mismatch: manifest says 10 bytes, got 9");
  auto changed = image;
  // Flips the lowest bit, turning the first byte from 1 to 0. The size still fits and the
  // signature no longer does, yet the hash mismatch is what gets reported.
  changed[0] ^= 1;
  EXPECT_EQ(to_string(verify_dongle_image(changed, signature, release, package, key()).error()), "sha256 mismatch");
  // Image, signature and package still agree here. The refusal comes from the release, whose
  // package list is empty.
  Release other_release{"1.5.0", "b", ReleaseChannel::Production, {}};
  EXPECT_EQ(to_string(verify_dongle_image(image, signature, other_release, package, key()).error()),
            "invalid manifest: package does not belong to the release");
  // A genuine signature by the right key, but over other data: size and hash pass, and the
  // signature check must still refuse.
  EXPECT_EQ(verify_dongle_image(image, signer->sign(std::string("x")), release, package, key()).error().kind,
            DongleManifestError::Kind::SignatureVerification);
}

}  // namespace
}  // namespace tamri::firmware
