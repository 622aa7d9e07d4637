// Upgrade-file check: a single bounds-checked walk over the section heads, hashing only
// files that pass.
#include "firmware/upgrade_file.h"

#include <openssl/evp.h>

#include <cstring>
#include <fmt/format.h>

#include "core/byte_order.h"

namespace tamri::firmware {

namespace {

// Checks the structure of an upgrade file held in memory and computes its hashes. The parser steps
// from the header through sections, each an 8-byte id, a 4-byte big-endian body length and the
// body, and the last one must be the footer. The first failed check ends the parse with an error
// that can be turned into text. The digest and id functions hash whatever bytes they get, without
// that check.
constexpr char kHeaderMagic[] = "APPUHDR";   // 7 bytes, then a version digit
constexpr char kFooterId[] = "APPUPFTR";     // 8 bytes

// N must equal the digest size of md, 32 for SHA-256 and 16 for MD5, because EVP_Digest writes a
// full digest whatever the array holds.
template <std::size_t N>
std::array<std::uint8_t, N> evp_digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; the zeroed array is then the result.
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

std::string upgrade_file_error_text(const UpgradeFileError& error) {
  switch (error.kind) {
    case UpgradeFileError::Kind::TooLarge:
      return fmt::format("file is {} bytes, more than any firmware image", error.value);
    case UpgradeFileError::Kind::NoHeader:
      return "no APPUHDR header: not a Qualcomm DFU upgrade file";
    case UpgradeFileError::Kind::SectionOverrun:
      return fmt::format("section at byte {} runs past the end of the file", error.value);
    case UpgradeFileError::Kind::NoFooter:
      return "the file does not end with the APPUPFTR footer";
  }
  return {};
}

expected<UpgradeFile, UpgradeFileError> parse_upgrade_file(std::span<const std::uint8_t> image) {
  using Kind = UpgradeFileError::Kind;
  // 64-bit arithmetic throughout: 12 + H and the section ends cannot wrap.
  const std::uint64_t length = image.size();
  if (length > kMaxUpgradeFileBytes) return unexpected(UpgradeFileError{Kind::TooLarge, length});
  if (length < 12) return unexpected(UpgradeFileError{Kind::NoHeader});

  const std::uint64_t header_body = read_be32(image, 8);
  // The variant is read from bytes 12 to 19 next, so the header body must fit in the file and hold
  // at least 8 bytes.
  if (12 + header_body > length || std::memcmp(image.data(), kHeaderMagic, 7) != 0 ||
      image[7] < '0' || image[7] > '9' || header_body < 8)
    return unexpected(UpgradeFileError{Kind::NoHeader});

  std::string variant = utf8_lossy(image.subspan(12, 8));

  std::uint64_t cursor = 12 + header_body;
  if (cursor == length) return unexpected(UpgradeFileError{Kind::NoFooter});

  std::uint64_t last_id_at = 0;
  // With a header body of 8 the first section starts at 20, and a body length of 4 there puts the
  // next at 36. An empty section still advances 12 bytes, so the loop ends.
  while (cursor < length) {
    if (cursor + 12 > length) return unexpected(UpgradeFileError{Kind::SectionOverrun, cursor});
    const std::uint64_t section = read_be32(image, cursor + 8);
    if (cursor + 12 + section > length)
      return unexpected(UpgradeFileError{Kind::SectionOverrun, cursor});
    last_id_at = cursor;
    cursor += 12 + section;
  }
  if (std::memcmp(image.data() + last_id_at, kFooterId, 8) != 0)
    return unexpected(UpgradeFileError{Kind::NoFooter});

  const auto digest = upgrade_file_digest(image);
  std::string hex;
  hex.reserve(64);
  for (auto byte : digest) hex += fmt::format("{:02x}", byte);
  return UpgradeFile{std::move(variant), std::move(hex)};
}

std::array<std::uint8_t, 32> upgrade_file_digest(std::span<const std::uint8_t> image) {
  return evp_digest<32>(EVP_sha256(), image);
}

std::uint32_t upgrade_file_id(std::span<const std::uint8_t> image) {
  const auto md5 = evp_digest<16>(EVP_md5(), image);
  // Bytes 78 56 34 12 (hex) at positions 12 to 15 give 0x12345678.
  return std::uint32_t{md5[12]} | (std::uint32_t{md5[13]} << 8) | (std::uint32_t{md5[14]} << 16) |
         (std::uint32_t{md5[15]} << 24);
}


}  // namespace tamri::firmware
