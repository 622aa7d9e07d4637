// The hash of the embedded page table, shared by the build-time packer (which picks a
// seed that gives every path its own slot) and the program (which looks paths up).
#pragma once

#include <cstdint>
#include <string_view>

namespace tamri::shell {

// FNV-1a over the path, started from the seed mixed into the offset basis.
constexpr std::uint32_t asset_hash(std::string_view path, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 15;
  return h;
}

}  // namespace tamri::shell
