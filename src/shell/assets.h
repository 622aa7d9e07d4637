// The embedded page: a read-only table of Brotli-compressed files built into the
// program, and the rules by which the web view's requests are answered from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamri::shell {

// One slot of the table; a slot with an empty path is free.
struct AssetEntry {
  std::string_view path;
  std::uint32_t offset = 0;  // into the blob
  std::uint32_t size = 0;    // compressed bytes
};

struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// The table as the build generates it: a perfect-hash index over `slots` (a power-of-
// two count; a path's slot is asset_hash(path, seed) masked), the blob of compressed
// streams, and the script hashes of the page.
struct AssetBundle {
  const unsigned char* blob = nullptr;
  std::span<const AssetEntry> slots;
  std::uint32_t seed = 0;
  std::span<const std::string_view> global_script_hashes;  // sorted
  std::span<const PageScriptHashes> page_script_hashes;
};

// The program's own table, generated at build time.
const AssetBundle& embedded_assets();

class AssetProvider {
 public:
  explicit AssetProvider(const AssetBundle& bundle) : bundle_(bundle) {}

  // The file's decompressed bytes; nothing when the path is not in the table or its
  // stream does not decompress. The path is normalised first ("a//b" is "/a/b").
  std::optional<std::string> get(std::string_view path) const;
  // The page's own inline-script hashes, then the global script hashes.
  std::vector<std::string> script_hashes(std::string_view html_path) const;

 private:
  const AssetEntry* find(std::string_view key) const;
  const AssetBundle& bundle_;
};

// Each component preceded by "/": adds a missing leading "/" and drops empty components.
std::string normalize_asset_path(std::string_view path);

// The media type of a file by its extension; "application/octet-stream" for others.
std::string_view media_type_of(std::string_view path);

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

struct AssetResponse {
  int status = 404;
  std::string path;  // the table path that answered (after fallbacks)
  std::string media_type;
  std::string body;
  std::optional<std::string> csp;  // only for HTML
};

// Answers one request of the page's origin for the given URL path (still percent-encoded).
AssetResponse serve_asset(const AssetProvider& assets, std::string_view url_path);

}  // namespace tamri::shell
