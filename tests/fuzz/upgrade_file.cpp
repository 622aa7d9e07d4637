// Fuzzes the upgrade-file check with arbitrary file images.
#include <cstddef>
#include <cstdint>

#include "firmware/upgrade_file.h"

// An accepted image must yield a 64-character sha256 and a non-empty variant. The id is computed
// on either outcome, so it also meets refused and empty images.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  auto parsed = tamri::firmware::parse_upgrade_file(image);
  if (parsed) {
    if (parsed->sha256.size() != 64 || parsed->variant.empty()) __builtin_trap();
  } else {
    (void)tamri::firmware::upgrade_file_error_text(parsed.error());
  }
  (void)tamri::firmware::upgrade_file_id(image);
  return 0;
}
