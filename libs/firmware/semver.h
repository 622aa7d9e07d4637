// Semantic versions (major.minor.patch, optional pre-release and build parts) and their
// precedence, for the program's own updates.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamri::firmware {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored by precedence
};

// Strict: numbers without leading zeros, identifiers of [0-9A-Za-z-], no empty ones.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers, then a release above any of its pre-releases, then the
// pre-release identifiers in order (numeric below alphanumeric). Build parts are equal.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tamri::firmware
