// Minisign keys and signatures: what verifies, and each way a signature must fail.
#include "firmware/minisign.h"

#include <gtest/gtest.h>

#include "support/minisign_signer.h"

namespace tamri::firmware {
namespace {

// A test signer makes key and signature texts in memory, and check takes them through the library:
// read the key, read the signature, then verify it against a BLAKE2b-512 digest of the data. The
// first step that fails supplies the error text, so each refusal can be pinned to its cause. The
// strict base64 decoder and the hash have tests of their own at the end.
const std::string kData = "the new program";

Blake2bDigest digest_of(std::string_view text) {
  Blake2b512 hasher;
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return hasher.finish();
}

expected<void, std::string> check(const test::MinisignSigner& signer, std::string_view signature_text,
                                  std::string_view data = kData) {
  auto key = parse_minisign_public_key_base64(signer.public_key_setting());
  if (!key) return unexpected(key.error());
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return unexpected(signature.error());
  return verify_minisign(*key, *signature, digest_of(data));
}

TEST(Minisign, OwnSignatureVerifies) {
  test::MinisignSigner signer;
  EXPECT_TRUE(check(signer, signer.sign(kData)));
  // Line ends written CR LF, and no final line feed, read the same.
  std::string crlf;
  for (char c : signer.sign(kData)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(signer, crlf));
  std::string unterminated = signer.sign(kData);
  unterminated.pop_back();
  EXPECT_TRUE(check(signer, unterminated));
}

TEST(Minisign, Refusals) {
  test::MinisignSigner signer;
  test::MinisignSigner other;  // same key id, another key
  test::MinisignSigner::Options legacy;
  legacy.prehashed = false;
  test::MinisignSigner::Options wrong_id;
  wrong_id.override_key_id = true;
  wrong_id.key_id_override = {8, 7, 6, 5, 4, 3, 2, 1};
  test::MinisignSigner::Options bad_global;
  bad_global.spoil_global = true;

  EXPECT_EQ(check(signer, signer.sign(kData + "x")).error(), "the signature does not match the file");
  // The key ids agree here, so the refusal comes from the signature itself. With wrong_id below,
  // the id already differs and the message says so.
  EXPECT_EQ(check(signer, other.sign(kData)).error(), "the signature does not match the file");
  EXPECT_EQ(check(signer, signer.sign(kData, wrong_id)).error(),
            "the signature was made with another key than the trusted one");
  EXPECT_EQ(check(signer, signer.sign(kData, bad_global)).error(), "the trusted comment's signature does not verify");
  EXPECT_EQ(check(signer, signer.sign(kData, legacy)).error(), "the signature is not of the prehashed kind");

  // A trusted comment changed after signing.
  std::string text = signer.sign(kData);
  // The replacement has the same length and the signature over the data still fits, so the second
  // signature, which covers the trusted comment, has to catch it.
  text.replace(text.find("timestamp:"), 10, "timestamp;");
  EXPECT_EQ(check(signer, text).error(), "the trusted comment's signature does not verify");

  EXPECT_FALSE(parse_minisign_signature(""));
  // AAAA is valid base64 but decodes to three bytes, far too few for a signature.
  EXPECT_FALSE(parse_minisign_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"));
  EXPECT_FALSE(parse_minisign_public_key_base64("not base64!"));
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nAAAA\n"));
}

TEST(Base64Strict, Table) {
  // Empty text is a success with no bytes, which callers must tell apart from the failures below.
  EXPECT_EQ(base64_decode_strict(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(base64_decode_strict("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(base64_decode_strict("TQ=="), (std::vector<std::uint8_t>{'M'}));
  EXPECT_EQ(base64_decode_strict("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  // Refused are missing padding, data after padding, three padding signs, blanks and line feeds,
  // and a further group after a padded one.
  for (std::string_view bad : {"TWE", "TQ=a", "T===", "TW E", "TWFu\n", "=AAA", "TQ==TWFu"})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

TEST(Blake2b, KnownDigestAndPieces) {
  // BLAKE2b-512 of "abc" (RFC 7693, appendix A) begins BA 80 A5 3F.
  const auto whole = digest_of("abc");
  EXPECT_EQ(whole[0], 0xBA);
  EXPECT_EQ(whole[1], 0x80);
  EXPECT_EQ(whole[63], 0x23);
  Blake2b512 pieces;
  // Feeding one byte at a time must give the digest of the whole, so the hasher has to carry a
  // partly filled block between updates.
  for (char c : std::string_view("abc")) pieces.update(std::span(reinterpret_cast<const std::uint8_t*>(&c), 1));
  EXPECT_EQ(pieces.finish(), whole);
}

}  // namespace
}  // namespace tamri::firmware
