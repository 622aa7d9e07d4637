// Supported-features pages and the dotted-version finder.
#include "protocol/features.h"

#include <algorithm>

namespace tamri::protocol {

expected<FeaturePage, DecodeError> parse_supported_features(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return unexpected(DecodeError::too_short(1, 0));
  if (payload.size() % 2 == 0) return unexpected(DecodeError::malformed("supported features: dangling feature id"));
  FeaturePage page;
  page.more = payload[0] == 1;
  page.features.reserve(payload.size() / 2);
  for (std::size_t i = 1; i + 1 < payload.size(); i += 2) page.features.push_back({payload[i], payload[i + 1]});
  return page;
}

void merge_feature_page(std::vector<FeatureVersion>& list, std::span<const FeatureVersion> page) {
  for (const auto& entry : page) {
    auto it = std::find_if(list.begin(), list.end(), [&](const FeatureVersion& f) { return f.id == entry.id; });
    if (it != list.end()) {
      it->version = entry.version;
    } else {
      list.push_back(entry);
    }
  }
}

bool has_feature(std::span<const FeatureVersion> list, std::uint8_t id) {
  return std::any_of(list.begin(), list.end(), [&](const FeatureVersion& f) { return f.id == id; });
}

std::optional<std::uint8_t> feature_version(std::span<const FeatureVersion> list, std::uint8_t id) {
  for (const auto& f : list)
    if (f.id == id) return f.version;
  return std::nullopt;
}

std::optional<std::string_view> find_dotted_version(std::string_view text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t n = text.size();
  // Reads a run of digits from p; returns the position after it (p when none).
  auto digits = [&](std::size_t p) {
    while (p < n && is_digit(text[p])) ++p;
    return p;
  };
  for (std::size_t i = 0; i < n;) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t first_end = digits(i);
    std::size_t p = first_end;
    bool ok = true;
    for (int group = 0; group < 2 && ok; ++group) {
      if (p >= n || text[p] != '.') {
        ok = false;
        break;
      }
      const std::size_t q = digits(p + 1);
      if (q == p + 1) ok = false;
      p = q;
    }
    if (ok) return text.substr(i, p - i);
    // Every later start inside the same first run meets the same bytes after it and
    // fails the same way; skipping them keeps long digit runs linear.
    i = first_end;
  }
  return std::nullopt;
}

}  // namespace tamri::protocol
