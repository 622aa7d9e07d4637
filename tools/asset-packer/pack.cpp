// Packing rules of the embedded page (see pack.h).
#include "pack.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "shell/asset_hash.h"

namespace tamri::pack {

std::string script_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'";
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when the tag's attributes (the text after "<script") include a src attribute.
bool has_src_attribute(std::string_view attrs) {
  std::string a = lower(attrs);
  for (std::size_t i = a.find("src"); i != std::string::npos; i = a.find("src", i + 1)) {
    bool starts = i == 0 || std::isspace(static_cast<unsigned char>(a[i - 1]));
    std::size_t j = i + 3;
    while (j < a.size() && std::isspace(static_cast<unsigned char>(a[j]))) ++j;
    if (starts && j < a.size() && a[j] == '=') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t after = pos + 7;
    if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) && low[after] != '>') {
      pos = after;  // e.g. "<scripts"
      continue;
    }
    std::size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(html.substr(after, tag_end - after)))
      out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

tamri::expected<std::string, std::string> brotli_compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return tamri::unexpected(std::string("brotli compression failed"));
  out.resize(size);
  return out;
}

tamri::expected<PackedAssets, std::string> pack_assets(std::vector<InputFile> files, int quality) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < files.size(); ++i)
    if (files[i].path == files[i - 1].path) return tamri::unexpected("duplicate path " + files[i].path);

  PackedAssets packed;
  std::vector<PackedEntry> entries;
  for (const auto& file : files) {
    auto stream = brotli_compress(file.bytes, quality);
    if (!stream) return tamri::unexpected(stream.error() + ": " + file.path);
    if (packed.blob.size() + stream->size() > 0xFFFFFFFFu) return tamri::unexpected(std::string("page too large"));
    entries.push_back({file.path, static_cast<std::uint32_t>(packed.blob.size()), static_cast<std::uint32_t>(stream->size())});
    packed.blob += *stream;
    if (file.path.ends_with(".js")) packed.global_script_hashes.push_back(script_hash(file.bytes));
    if (file.path.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& script : inline_scripts(file.bytes)) hashes.push_back(script_hash(script));
      packed.page_script_hashes.emplace_back(file.path, std::move(hashes));
    }
  }
  std::sort(packed.global_script_hashes.begin(), packed.global_script_hashes.end());

  // The smallest power-of-two table, at least twice the entries, for which some seed
  // gives every path a slot of its own.
  std::size_t slots = 1;
  while (slots < entries.size() * 2) slots <<= 1;
  for (;; slots <<= 1) {
    for (std::uint32_t seed = 0; seed < 4096; ++seed) {
      std::vector<PackedEntry> table(slots);
      bool clash = false;
      for (const auto& e : entries) {
        auto& slot = table[shell::asset_hash(e.path, seed) & (slots - 1)];
        if (!slot.path.empty()) {
          clash = true;
          break;
        }
        slot = e;
      }
      if (!clash) {
        packed.slots = std::move(table);
        packed.seed = seed;
        return packed;
      }
    }
  }
}

tamri::expected<std::vector<InputFile>, std::string> read_folder(const std::filesystem::path& root) {
  std::vector<InputFile> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return tamri::unexpected("cannot read " + it->path().string());
    files.push_back({"/" + std::filesystem::relative(it->path(), root).generic_string(), bytes.str()});
  }
  if (ec) return tamri::unexpected("cannot list " + root.string() + ": " + ec.message());
  return files;
}

namespace {

// A C++ string literal for any bytes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

std::string generate_source(const PackedAssets& packed, const std::filesystem::path& blob_file) {
  std::ostringstream o;
  o << "// Generated by the asset packer from the page's build output. Do not edit.\n"
    << "#include \"shell/assets.h\"\n\n"
    << "asm(\".section .rodata\\n\"\n"
    << "    \".balign 16\\n\"\n"
    << "    \".globl tamri_embedded_page_blob\\n\"\n"
    << "    \".hidden tamri_embedded_page_blob\\n\"\n"
    << "    \"tamri_embedded_page_blob:\\n\"\n"
    << "    \".incbin \\\"" << blob_file.generic_string() << "\\\"\\n\"\n"
    << "    \".byte 0\\n\"\n"
    << "    \".previous\\n\");\n"
    << "extern \"C\" const unsigned char tamri_embedded_page_blob[];\n\n"
    << "namespace tamri::shell {\nnamespace {\n\n"
    << "using namespace std::string_view_literals;\n\n"
    << "constexpr AssetEntry kSlots[] = {\n";
  for (const auto& e : packed.slots) {
    if (e.path.empty())
      o << "    {},\n";
    else
      o << "    {" << literal(e.path) << "sv, " << e.offset << "u, " << e.size << "u},\n";
  }
  o << "};\n\nconstexpr std::string_view kGlobalScriptHashes[] = {\n";
  for (const auto& h : packed.global_script_hashes) o << "    " << literal(h) << "sv,\n";
  if (packed.global_script_hashes.empty()) o << "    \"\"sv,\n";
  o << "};\n\n";
  std::size_t n = 0;
  for (const auto& [path, hashes] : packed.page_script_hashes) {
    o << "constexpr std::string_view kPageHashes" << n++ << "[] = {\n";
    for (const auto& h : hashes) o << "    " << literal(h) << "sv,\n";
    if (hashes.empty()) o << "    \"\"sv,\n";
    o << "};\n";
  }
  o << "\nconstexpr PageScriptHashes kPages[] = {\n";
  n = 0;
  for (const auto& [path, hashes] : packed.page_script_hashes)
    o << "    {" << literal(path) << "sv, {kPageHashes" << n++ << ", " << hashes.size() << "u}},\n";
  if (packed.page_script_hashes.empty()) o << "    {},\n";
  o << "};\n\n}  // namespace\n\n"
    << "const AssetBundle& embedded_assets() {\n"
    << "  static const AssetBundle bundle{tamri_embedded_page_blob, kSlots, " << packed.seed << "u,\n"
    << "      {kGlobalScriptHashes, " << packed.global_script_hashes.size() << "u},\n"
    << "      {kPages, " << packed.page_script_hashes.size() << "u}};\n"
    << "  return bundle;\n}\n\n}  // namespace tamri::shell\n";
  return o.str();
}

}  // namespace tamri::pack
