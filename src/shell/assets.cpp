// Lookup, decompression and serving of the embedded page files.
#include "shell/assets.h"

#include <brotli/decode.h>

#include "core/digits.h"
#include "shell/app_config.h"
#include "shell/asset_hash.h"

namespace tamri::shell {

// Answers page requests from a table of compressed files. serve_asset decodes the URL path and
// tries several candidate names; for each, AssetProvider normalises the name, finds its slot by
// hash and decompresses the stream. The path of the first candidate that yields a body then
// decides the media type and, for HTML, the script hashes in the policy. Bodies are not cached, so
// each request decompresses afresh.
std::string normalize_asset_path(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) {
      out += '/';
      out.append(path.substr(i, end - i));
    }
    i = end + 1;
  }
  return out;
}

std::string_view media_type_of(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"},     {".webp", "image/webp"},
      {".ttf", "application/font-sfnt"},  {".woff2", "font/woff2"},
  };
  for (const auto& k : kinds)
    if (path.ends_with(k.ext)) return k.type;
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  // Starting from this value makes the loop run at least once. The whole stream is supplied up
  // front, so a request for more input means it is truncated: that ends the loop and fails the
  // check below.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[64 * 1024];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end make it as broken as a truncated one.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

const AssetEntry* AssetProvider::find(std::string_view key) const {
  if (bundle_.slots.empty()) return nullptr;
  // Works only for a power-of-two count: 8 slots give mask 7. The empty table is turned away
  // first, as it has no slot to index.
  auto mask = static_cast<std::uint32_t>(bundle_.slots.size() - 1);
  const AssetEntry& slot = bundle_.slots[asset_hash(key, bundle_.seed) & mask];
  // An unknown path also hashes to some slot, so the stored path must match. The first test keeps
  // an empty key, which "/" normalises to, from matching a free slot.
  return !slot.path.empty() && slot.path == key ? &slot : nullptr;
}

std::optional<std::string> AssetProvider::get(std::string_view path) const {
  const AssetEntry* entry = find(normalize_asset_path(path));
  if (!entry) return std::nullopt;
  return brotli_decompress({bundle_.blob + entry->offset, entry->size});
}

std::vector<std::string> AssetProvider::script_hashes(std::string_view html_path) const {
  std::vector<std::string> out;
  auto key = normalize_asset_path(html_path);
  for (const auto& page : bundle_.page_script_hashes)
    if (page.path == key)
      for (auto h : page.hashes) out.emplace_back(h);
  for (auto h : bundle_.global_script_hashes) out.emplace_back(h);
  return out;
}

namespace {

// Malformed escapes stay as written.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Needs both digits present: "%41" becomes "A", while a final "%4" is copied unchanged. Output
    // is not decoded again, so "%2541" gives "%41".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_digit_value(in[i + 1]), lo = hex_digit_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

}  // namespace

AssetResponse serve_asset(const AssetProvider& assets, std::string_view url_path) {
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  std::string path = percent_decode(url_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  AssetResponse response;
  // For "/docs/" the order is "docs", "docs.html", "docs/index.html", "index.html". The last makes
  // an unknown path answer 200 with the entry page; 404 remains only when that cannot be read
  // either.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (auto body = assets.get(candidate)) {
      response.status = 200;
      response.path = normalize_asset_path(candidate);
      response.body = std::move(*body);
      break;
    }
  }
  if (response.status != 200) return response;
  response.media_type = media_type_of(response.path);
  if (response.path.ends_with(".html")) response.csp = compose_csp(assets.script_hashes(response.path));
  return response;
}

}  // namespace tamri::shell
