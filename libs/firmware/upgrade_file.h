// Headset upgrade files ("APPUHDR" ... "APPUPFTR"): the structure check run on a file the
// user picks, its SHA-256, and the 32-bit identifier the headset is told in SYNC_REQ.
#pragma once

#include "core/utf8.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/expected.h"

namespace tamri::firmware {

// Largest file accepted as an upgrade file; a file of exactly this size is allowed.
inline constexpr std::uint64_t kMaxUpgradeFileBytes = 16'777'216;

struct UpgradeFile {
  std::string variant;  // the 8 variant bytes, lossy UTF-8, nothing trimmed
  std::string sha256;   // 64 lower-case hex digits over the whole file
};

struct UpgradeFileError {
  enum class Kind : std::uint8_t { TooLarge, NoHeader, SectionOverrun, NoFooter };
  Kind kind;
  std::uint64_t value = 0;  // TooLarge: the file length; SectionOverrun: the section's offset

  friend bool operator==(const UpgradeFileError&, const UpgradeFileError&) = default;
};

// The text the page shows as the detail of "firmware_file_invalid".
std::string upgrade_file_error_text(const UpgradeFileError& error);

expected<UpgradeFile, UpgradeFileError> parse_upgrade_file(std::span<const std::uint8_t> image);

std::array<std::uint8_t, 32> upgrade_file_digest(std::span<const std::uint8_t> image);

// MD5 digest bytes 12..15 read little-endian (byte 12 least significant).
std::uint32_t upgrade_file_id(std::span<const std::uint8_t> image);

using ::tamri::utf8_lossy;

}  // namespace tamri::firmware
