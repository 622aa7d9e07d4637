// Build-time packing of the page's build output: every file Brotli-compressed into one
// blob, a perfect-hash index by path, and the script hashes of the page's policy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"

namespace tamri::pack {

struct InputFile {
  std::string path;   // "/" + path relative to the build folder, "/" separators
  std::string bytes;
};

struct PackedEntry {
  std::string path;  // empty: a free slot
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct PackedAssets {
  std::string blob;
  std::vector<PackedEntry> slots;  // power-of-two count
  std::uint32_t seed = 0;
  std::vector<std::string> global_script_hashes;  // sorted
  std::vector<std::pair<std::string, std::vector<std::string>>> page_script_hashes;
};

// "'sha256-" + standard Base64 of the SHA-256 of the bytes + "'".
std::string script_hash(std::string_view bytes);

// The text of each inline script element (one without a src attribute), exactly as
// it stands between the tags.
std::vector<std::string> inline_scripts(std::string_view html);

tamri::expected<std::string, std::string> brotli_compress(std::string_view bytes, int quality);

tamri::expected<PackedAssets, std::string> pack_assets(std::vector<InputFile> files, int quality);

tamri::expected<std::vector<InputFile>, std::string> read_folder(const std::filesystem::path& root);

// The C++ source of the table; the blob is taken from `blob_file` at compile time.
std::string generate_source(const PackedAssets& packed, const std::filesystem::path& blob_file);

}  // namespace tamri::pack
