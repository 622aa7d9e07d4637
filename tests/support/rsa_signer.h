// Signs test fixtures with the build's throw-away firmware keys (RSA PKCS#1 v1.5 over
// SHA-256), as the maker's signing service does for real images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tamri::test {

inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> rsa_sign(std::span<const std::uint8_t> data, const std::filesystem::path& key_pem) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(key_pem.c_str(), "r"), &std::fclose);
  if (!file) throw std::runtime_error("no signing key at " + key_pem.string());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t size = 0;
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data.data(), data.size()) != 1)
    throw std::runtime_error("cannot sign");
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, data.data(), data.size()) != 1) throw std::runtime_error("cannot sign");
  signature.resize(size);
  return signature;
}

}  // namespace tamri::test
