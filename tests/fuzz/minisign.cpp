// Fuzzes the minisign readers and check with arbitrary key and signature texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firmware/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input is split at its first NUL: a public key setting, then a signature file.
  const auto cut = text.find('\0');
  const std::string_view key_text = text.substr(0, cut);
  const std::string_view signature_text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto key = tamri::firmware::parse_minisign_public_key_base64(key_text);
  (void)tamri::firmware::parse_minisign_public_key(key_text);
  auto signature = tamri::firmware::parse_minisign_signature(signature_text);
  if (key && signature) {
    tamri::firmware::Blake2b512 hasher;
    hasher.update(std::span(data, size));
    const auto digest = hasher.finish();
    (void)tamri::firmware::verify_minisign(*key, *signature, digest);
  }
  return 0;
}
