// Reading an update's ELF header and version markers as it streams in.
#include "app_update/program_check.h"

#include <elf.h>

#include <cstring>
#include <fmt/format.h>
#include <fstream>

#include "app_update/version_marker.h"
#include "firmware/semver.h"

namespace tamri::app_update {

namespace {

constexpr std::size_t kHeaderBytes = sizeof(Elf64_Ehdr);
// A marker decides itself within this many bytes of its start: the prefix, the longest
// version and the NUL.
constexpr std::size_t kMarkerSpan = kVersionMarkerPrefix.size() + kMaxMarkedVersion + 1;
// More markers than this are not kept: two already refuse the file.
constexpr std::size_t kMaxMarkersKept = 4;

bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+';
}

std::uint16_t elf_u16(std::string_view bytes, std::size_t at, bool little) {
  const auto b0 = static_cast<std::uint8_t>(bytes[at]), b1 = static_cast<std::uint8_t>(bytes[at + 1]);
  return little ? static_cast<std::uint16_t>(b0 | b1 << 8) : static_cast<std::uint16_t>(b0 << 8 | b1);
}

std::uint64_t elf_uint(std::string_view bytes, std::size_t at, std::size_t size, bool little) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[at + (little ? size - 1 - i : i)]);
    value = value << 8 | b;
  }
  return value;
}

// The identity of an ELF file as far as running it goes: word size, byte order, machine.
struct ElfIdentity {
  unsigned char word_size = 0;
  unsigned char byte_order = 0;
  std::uint16_t machine = 0;
  bool operator==(const ElfIdentity&) const = default;
};

// The running program's own, read from its executable once.
const std::optional<ElfIdentity>& running_identity() {
  static const std::optional<ElfIdentity> identity = []() -> std::optional<ElfIdentity> {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string header(kHeaderBytes, '\0');
    if (!self.read(header.data(), static_cast<std::streamsize>(header.size()))) return std::nullopt;
    if (std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    const bool little = header[EI_DATA] == ELFDATA2LSB;
    return ElfIdentity{static_cast<unsigned char>(header[EI_CLASS]), static_cast<unsigned char>(header[EI_DATA]),
                       elf_u16(header, offsetof(Elf64_Ehdr, e_machine), little)};
  }();
  return identity;
}

// An executable (a fixed-address one, or a position-independent one with an entry
// point) for the running machine.
bool runs_here(std::string_view header) {
  const auto& here = running_identity();
  if (!here || header.size() < EI_NIDENT || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) return false;
  const auto word_size = static_cast<unsigned char>(header[EI_CLASS]);
  const auto byte_order = static_cast<unsigned char>(header[EI_DATA]);
  if ((word_size != ELFCLASS32 && word_size != ELFCLASS64) || (byte_order != ELFDATA2LSB && byte_order != ELFDATA2MSB))
    return false;
  const bool wide = word_size == ELFCLASS64;
  if (header.size() < (wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) return false;
  const bool little = byte_order == ELFDATA2LSB;
  // e_type and e_machine sit at the same offsets in both word sizes; e_entry follows
  // e_version and is a word wide.
  const std::uint16_t type = elf_u16(header, offsetof(Elf64_Ehdr, e_type), little);
  const std::uint16_t machine = elf_u16(header, offsetof(Elf64_Ehdr, e_machine), little);
  const std::uint64_t entry = elf_uint(header, offsetof(Elf64_Ehdr, e_entry), wide ? 8 : 4, little);
  if (type != ET_EXEC && !(type == ET_DYN && entry != 0)) return false;
  return ElfIdentity{word_size, byte_order, machine} == *here;
}

}  // namespace

void ProgramCheck::feed(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (header_.size() < kHeaderBytes) header_.append(text.substr(0, kHeaderBytes - header_.size()));
  // Markers are looked for in what was carried over and the new bytes together; those
  // that begin too near the end to be decided wait for the next piece.
  std::string window = std::move(carry_);
  window.append(text);
  const std::size_t decidable = window.size() >= kMarkerSpan ? window.size() - kMarkerSpan + 1 : 0;
  find_markers(window, decidable);
  carry_ = window.substr(decidable);
}

void ProgramCheck::finish() {
  find_markers(carry_, carry_.size());
  carry_.clear();
}

void ProgramCheck::find_markers(std::string_view window, std::size_t decidable) {
  for (std::size_t at = window.find(kVersionMarkerPrefix); at < decidable;
       at = window.find(kVersionMarkerPrefix, at + 1)) {
    const std::size_t start = at + kVersionMarkerPrefix.size();
    std::size_t end = start;
    while (end < window.size() && end - start <= kMaxMarkedVersion && version_char(window[end])) ++end;
    if (end == start || end - start > kMaxMarkedVersion || end >= window.size() || window[end] != '\0') continue;
    const std::string_view version = window.substr(start, end - start);
    if (firmware::parse_semver(version) && versions_.size() < kMaxMarkersKept) versions_.emplace(version);
  }
}

expected<void, std::string> ProgramCheck::check(std::string_view offered, std::string_view running) const {
  if (!runs_here(header_)) return unexpected(std::string("the update is not a program for this machine"));
  if (versions_.empty()) return unexpected(std::string("the update carries no version marker"));
  if (versions_.size() > 1) return unexpected(std::string("the update carries markers of more than one version"));
  const std::string& marked = *versions_.begin();
  if (marked != offered)
    return unexpected(fmt::format("the update's version marker {} differs from the offered version {}", marked, offered));
  const auto current = firmware::parse_semver(running);
  const auto version = firmware::parse_semver(marked);
  if (!current || !version || firmware::compare_semver(*version, *current) <= 0)
    return unexpected(fmt::format("the update's version {} is not newer than the running version {}", marked, running));
  return {};
}

}  // namespace tamri::app_update
