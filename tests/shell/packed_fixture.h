// A page table packed in memory by the build's own packer, viewed the way the program
// sees its generated table.
#pragma once

#include <string>
#include <vector>

#include "pack.h"
#include "shell/assets.h"

namespace tamri::shell::testing {

// Keeps the packed result together with the views into it. Copying is deleted because a copy's
// views would still point into the original, and that also rules out the implicit moves.
class PackedFixture {
 public:
  explicit PackedFixture(std::vector<pack::InputFile> files) {
    auto result = pack::pack_assets(std::move(files), 5);
    if (!result) throw std::runtime_error(result.error());
    // The result is moved to its final place before any view is taken, because moving a short
    // string can move its characters.
    packed_ = std::move(*result);
    for (const auto& e : packed_.slots) slots_.push_back({e.path, e.offset, e.size});
    for (const auto& h : packed_.global_script_hashes) globals_.emplace_back(h);
    for (const auto& [path, hashes] : packed_.page_script_hashes) {
      page_hashes_.emplace_back();
      for (const auto& h : hashes) page_hashes_.back().emplace_back(h);
    }
    for (std::size_t i = 0; i < packed_.page_script_hashes.size(); ++i)
      pages_.push_back({packed_.page_script_hashes[i].first, page_hashes_[i]});
    // The bundle points at the blob itself, so bytes changed through packed() are seen at once,
    // but resizing the blob would leave the pointer dangling.
    bundle_ = {reinterpret_cast<const unsigned char*>(packed_.blob.data()), slots_, packed_.seed, globals_, pages_};
  }
  PackedFixture(const PackedFixture&) = delete;

  const AssetBundle& bundle() const { return bundle_; }
  pack::PackedAssets& packed() { return packed_; }

 private:
  pack::PackedAssets packed_;
  std::vector<AssetEntry> slots_;
  std::vector<std::string_view> globals_;
  std::vector<std::vector<std::string_view>> page_hashes_;
  std::vector<PageScriptHashes> pages_;
  AssetBundle bundle_;
};

}  // namespace tamri::shell::testing
