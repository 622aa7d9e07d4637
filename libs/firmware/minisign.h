// Minisign signatures: reading public keys and signature files, and checking a file's
// BLAKE2b-512 digest against them. Only the prehashed form ("ED") is accepted, and the
// trusted comment must carry a valid global signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace tamri::firmware {

using MinisignKeyId = std::array<std::uint8_t, 8>;
using Blake2bDigest = std::array<std::uint8_t, 64>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" over the whole file
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; none for anything else (white space included).
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// The text of a public key file: an "untrusted comment:" line, then the Base64 key
// line ("Ed", key id, Ed25519 key). A bare key line is accepted too.
expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text);
// The configured form: the Base64 of the public key file's text.
expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view base64);

// The four lines of a signature file (a final line feed optional, CR LF accepted).
expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

// Checks the digest of a file against its signature: the key ids must match, the
// signature must be prehashed and verify over the digest, and the global signature
// must verify over signature ‖ trusted comment.
expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                            const Blake2bDigest& file_digest);

// BLAKE2b-512 over data that arrives in pieces.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  Blake2bDigest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tamri::firmware
