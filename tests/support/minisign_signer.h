// A minisign signer for tests: a fresh Ed25519 key pair, its public key file, and
// signature files over data (prehashed with BLAKE2b-512, or over the data itself), with
// the parts a test may want to spoil.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/minisign.h"

namespace tamri::test {

// Makes public key files and signature files in minisign's text format, with a key pair generated
// when the signer is built. Signing first reduces the data to a message, either its BLAKE2b-512
// digest or the data itself, and signs that. A second signature then covers the first one and the
// trusted comment, and both go out as Base64 lines. The signer's key id goes into both kinds of
// file, so they match unless the options put another id in the signature.
inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // after them: the 42 bytes of a public key line need 4 * 14 + 1 = 57. The resize below drops
  // that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
inline std::string base64_encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class MinisignSigner {
 public:
  MinisignSigner() : MinisignSigner({1, 2, 3, 4, 5, 6, 7, 8}) {}
  explicit MinisignSigner(std::array<std::uint8_t, 8> key_id) : key_id_(key_id) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~MinisignSigner() { EVP_PKEY_free(key_); }
  // The signer owns key_ as a raw pointer, so a copy would free the same key twice.
  MinisignSigner(const MinisignSigner&) = delete;
  MinisignSigner& operator=(const MinisignSigner&) = delete;

  // "untrusted comment: ...\n" + Base64("Ed" ‖ key id ‖ public key) + "\n"
  std::string public_key_file() const {
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_, pub.data(), &len);
    std::vector<std::uint8_t> line = {'E', 'd'};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), pub.begin(), pub.end());
    return "untrusted comment: minisign public key\n" + base64_encode(line) + "\n";
  }
  // The configured form: Base64 of the file's text.
  std::string public_key_setting() const { return base64_encode(public_key_file()); }

  struct Options {
    bool prehashed = true;
    std::array<std::uint8_t, 8> key_id_override{};
    // key_id_override counts only when this is set, so an all-zero id can be asked for too.
    bool override_key_id = false;
    bool spoil_global = false;
    std::string trusted_comment = "timestamp:1700000000\tfile:tamri-app";
  };

  std::string sign(std::span<const std::uint8_t> data, const Options& options) const {
    std::vector<std::uint8_t> message;
    if (options.prehashed) {
      firmware::Blake2b512 hasher;
      hasher.update(data);
      const auto digest = hasher.finish();
      message.assign(digest.begin(), digest.end());
    } else {
      message.assign(data.begin(), data.end());
    }
    const auto signature = ed25519_sign(message);
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(options.prehashed ? 'D' : 'd')};
    // Another id changes only what the line says: the signature is still made with this signer's
    // key.
    const auto& id = options.override_key_id ? options.key_id_override : key_id_;
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    // The comment goes in as bare text, without its "trusted comment: " label or the newline.
    std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), options.trusted_comment.begin(), options.trusted_comment.end());
    auto global = ed25519_sign(global_message);
    // Flipped after signing, so the signature over the data stays good and only the one over the
    // trusted comment fails.
    if (options.spoil_global) global[0] ^= 1;
    return "untrusted comment: signature from the tests' own key\n" + base64_encode(line) + "\ntrusted comment: " +
           options.trusted_comment + "\n" + base64_encode(global) + "\n";
  }
  std::string sign(std::string_view text, const Options& options) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
  }
  std::string sign(std::string_view text) const { return sign(text, Options{}); }

 private:
  std::vector<std::uint8_t> ed25519_sign(std::span<const std::uint8_t> message) const {
    std::vector<std::uint8_t> out(64);
    std::size_t len = out.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named here, and the message must be passed whole
    // in one EVP_DigestSign call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, out.data(), &len, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return out;
  }

  std::array<std::uint8_t, 8> key_id_;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace tamri::test
