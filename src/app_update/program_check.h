// What a downloaded update says about itself, gathered while its bytes stream in: the
// ELF header at its start and every version marker in it. Checked once its signature
// has verified, before anything is replaced.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace tamri::app_update {

class ProgramCheck {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // After the last piece: a marker at the very end, without its NUL, is none.
  void finish();

  // Refuses, with the text the install fails with, a file that is not an ELF executable
  // for the running machine, that carries no marker or markers of more than one version
  // (a build with debug information may hold its own marker twice), whose marker differs
  // from `offered`, or whose marked version is not newer than `running`.
  expected<void, std::string> check(std::string_view offered, std::string_view running) const;

 private:
  void find_markers(std::string_view window, std::size_t decidable);

  std::string header_;
  // The end of what came so far that may still hold the beginning of a marker.
  std::string carry_;
  std::set<std::string> versions_;
};

}  // namespace tamri::app_update
