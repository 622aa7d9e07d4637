// Bytes that pass for a build of the program, for self-update tests: the ELF header of
// this machine's programs (the test program's own), filler, and the version marker
// "TAMRI-VERSION:" with the build's version, ended by a NUL byte as a C string is.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tamri::test {

inline constexpr std::size_t kElfHeaderSize = 64;

// The first bytes of the running test program: an ELF header for this machine.
inline std::string own_elf_header() {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string header(kElfHeaderSize, '\0');
  if (!self.read(header.data(), static_cast<std::streamsize>(header.size()))) std::abort();
  return header;
}

inline std::string version_marker(std::string_view version) {
  return "TAMRI-VERSION:" + std::string(version) + std::string(1, '\0');
}

// `size` bytes: the header, filler with the marker in its middle (none when `version`
// is empty).
inline std::string program_bytes(std::string_view version, std::size_t size = 1000) {
  std::string out = own_elf_header();
  const std::string marker = version.empty() ? std::string() : version_marker(version);
  if (size < out.size() + marker.size()) std::abort();
  const std::size_t filler = size - out.size() - marker.size();
  out += std::string(filler / 2, 'p');
  out += marker;
  out += std::string(filler - filler / 2, 'q');
  return out;
}

}  // namespace tamri::test
