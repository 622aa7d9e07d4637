// Test signing with RSA PKCS#1 v1.5 over SHA-256, as the maker's signing service signs
// real images: either a throw-away key pair made in process, or one of the build's
// throw-away keys read from its PEM file.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tamri::test {

// Holds one RSA private key, generated or read from a PEM file, and gives its public half as DER
// and PKCS#1 v1.5 signatures over SHA-256. The key sits in a unique_ptr, so a signer can be moved
// but not copied. The free functions after the class read a file whole and sign with a PEM key in
// a single call.
class RsaSigner {
 public:
  explicit RsaSigner(unsigned bits = 4096) : key_(EVP_RSA_gen(bits), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }

  // The private key in a PEM file.
  static RsaSigner from_pem(const std::filesystem::path& key_pem) {
    // Closes the file on every way out, the throws below included.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(key_pem.c_str(), "r"), &std::fclose);
    if (!file) throw std::runtime_error("no signing key at " + key_pem.string());
    EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (!key) throw std::runtime_error("unreadable signing key at " + key_pem.string());
    return RsaSigner(key);
  }

  std::vector<std::uint8_t> public_der() const {
    // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, so it must be given
    // back with OPENSSL_free once copied.
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(key_.get(), &out);
    std::vector<std::uint8_t> der(out, out + n);
    OPENSSL_free(out);
    return der;
  }

  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Belongs to ctx, which frees it; it is only borrowed to set the padding.
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
      throw std::runtime_error("cannot sign");
    // The call without a buffer gave the largest size a signature may take, 512 bytes for a
    // 4096-bit key; the second call sets length to what it wrote.
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1)
      throw std::runtime_error("cannot sign");
    signature.resize(length);
    return signature;
  }
  std::vector<std::uint8_t> sign(std::string_view text) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

 private:
  // Takes ownership of the key, which from_pem has already checked for null.
  explicit RsaSigner(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the PEM file again on every call; to sign many times, keep one RsaSigner.
inline std::vector<std::uint8_t> rsa_sign(std::span<const std::uint8_t> data, const std::filesystem::path& key_pem) {
  return RsaSigner::from_pem(key_pem).sign(data);
}

}  // namespace tamri::test
