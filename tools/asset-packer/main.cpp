// asset-packer <page build folder> <output .cpp> <output blob>: packs the page's build
// output into the table that the program embeds.
#include <cstdio>
#include <fstream>

#include "pack.h"

// Reads a folder, compresses and indexes its files in memory, then writes the blob and the C++
// source that embeds it.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <page build folder> <output.cpp> <output.bin>\n", argv[0]);
    return 2;
  }
  auto files = tamri::pack::read_folder(argv[1]);
  if (!files) {
    std::fprintf(stderr, "asset-packer: %s\n", files.error().c_str());
    return 1;
  }
  // An empty folder is no error to read_folder, and pack_assets would turn it into a valid table
  // of one free slot.
  if (files->empty()) {
    std::fprintf(stderr, "asset-packer: %s holds no files\n", argv[1]);
    return 1;
  }
  auto packed = tamri::pack::pack_assets(std::move(*files), 9);
  if (!packed) {
    std::fprintf(stderr, "asset-packer: %s\n", packed.error().c_str());
    return 1;
  }
  // generate_source puts this path in an .incbin directive, where a relative one would depend on
  // the compiler's working directory.
  std::filesystem::path blob = std::filesystem::absolute(argv[3]);
  std::ofstream(blob, std::ios::binary) << packed->blob;
  std::ofstream source(argv[2], std::ios::binary);
  source << tamri::pack::generate_source(*packed, blob);
  if (!source) {
    std::fprintf(stderr, "asset-packer: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
