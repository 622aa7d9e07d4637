// Minisign key and signature files and their check on OpenSSL (Ed25519, BLAKE2b-512).
#include "firmware/minisign.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/digits.h"

namespace tamri::firmware {
namespace {

// Turns the text of key and signature files into fixed-size records and checks a file's digest
// against them. Both parsers cut the text into lines, decode the Base64 ones and copy fields out
// by offset once the decoded length is exactly right. The digest is computed apart from this by
// feeding a hash object piece by piece, so a large file need not sit in memory. Parsing and
// checking report failure as a message in the returned expected value.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a text, a carriage return before each line feed dropped; a final line
// feed opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text and must not outlive it. "a\r\nb\n" gives "a" and "b";
  // an empty text gives no lines at all.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A failed setup and a wrong signature both come back as false, so callers cannot tell them apart.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 hashes the message itself; OpenSSL offers it only
  // as a one-shot call, hence no update step.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  // Both free functions accept null, so a failed context allocation can take this path too.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

// Each four characters become 24 bits, then up to three bytes: "TWE=" gives 0x4D 0x61. Empty text
// yields an empty vector, not a failure, so callers must check the length.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the final group.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t group = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  std::string_view key_line;
  if (lines.size() == 1)
    key_line = lines[0];
  else if (lines.size() == 2 && lines[0].substr(0, kUntrusted.size()) == kUntrusted)
    key_line = lines[1];
  else
    return unexpected(std::string("the public key is not a minisign public key file"));
  // The comment line's content is ignored beyond its prefix; only this line carries key data.
  auto bytes = base64_decode_strict(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which fixes the copy
  // offsets 2 and 10 below.
  if (!bytes || bytes->size() != 42) return unexpected(std::string("the public key line is not a minisign key"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return unexpected(std::string("the public key is not an Ed25519 key"));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view base64) {
  // Two layers of Base64: this one unwraps the file's text, and the parser then decodes the key
  // line inside it.
  auto text = base64_decode_strict(base64);
  if (!text) return unexpected(std::string("the public key setting is not Base64"));
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return unexpected(std::string("the signature is not a minisign signature file"));
  auto signature = base64_decode_strict(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The algorithm is
  // only stored here; verify_minisign judges it.
  if (!signature || signature->size() != 74)
    return unexpected(std::string("the signature line is not a minisign signature"));
  auto global = base64_decode_strict(lines[3]);
  if (!global || global->size() != 64)
    return unexpected(std::string("the trusted comment's signature is not a minisign signature"));
  MinisignSignature out;
  std::memcpy(out.algorithm.data(), signature->data(), 2);
  std::memcpy(out.key_id.data(), signature->data() + 2, 8);
  std::memcpy(out.signature.data(), signature->data() + 10, 64);
  // The prefix is cut off because the global signature covers only the text after it.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                            const Blake2bDigest& file_digest) {
  // The capital D matters: a key is marked "Ed", but a signature must say "ED", since only the
  // digest is at hand and not the whole file.
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D')
    return unexpected(std::string("the signature is not of the prehashed kind"));
  // Comparing ids first gives a clearer message than a failed signature check would.
  if (signature.key_id != key.key_id)
    return unexpected(std::string("the signature was made with another key than the trusted one"));
  if (!ed25519_verify(key.key, signature.signature, file_digest))
    return unexpected(std::string("the signature does not match the file"));
  // Signing the 64 signature bytes together with the comment ties the two, so a comment taken from
  // another signature file fails. A 20-byte comment makes an 84-byte message.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global_message))
    return unexpected(std::string("the trusted comment's signature does not verify"));
  return {};
}

// Defined here so that the header needs no OpenSSL include; the destructor must therefore also be
// defined below this point, where the type is complete.
struct Blake2b512::Context {
  EVP_MD_CTX* ctx = nullptr;
};

Blake2b512::Blake2b512() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx) EVP_DigestInit_ex(context_->ctx, EVP_blake2b512(), nullptr);
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(context_->ctx); }

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  if (context_->ctx && !bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

// Ends the computation. The context is not initialised again, so one object serves for one digest.
Blake2bDigest Blake2b512::finish() {
  Blake2bDigest digest{};
  unsigned int length = 0;
  if (context_->ctx) EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
  return digest;
}

}  // namespace tamri::firmware
