// The headset's supported-features list (pages, merge, look-up) and the first dotted
// version in a text, shared by the handshake, the feature gate and the firmware gate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "protocol/gaia.h"

namespace tamri::protocol {

struct FeatureVersion {
  std::uint8_t id = 0;
  std::uint8_t version = 0;
  bool operator==(const FeatureVersion&) const = default;
};

struct FeaturePage {
  bool more = false;
  std::vector<FeatureVersion> features;
  bool operator==(const FeaturePage&) const = default;
};

// One reply to a supported-features read: [more][id, version]...
expected<FeaturePage, DecodeError> parse_supported_features(std::span<const std::uint8_t> payload);

// Merges a page into the list in place: a known id gets the new version, a new one
// is appended, so each id stays once and in the device's order.
void merge_feature_page(std::vector<FeatureVersion>& list, std::span<const FeatureVersion> page);

bool has_feature(std::span<const FeatureVersion> list, std::uint8_t id);
std::optional<std::uint8_t> feature_version(std::span<const FeatureVersion> list, std::uint8_t id);

// The first run of digits "." digits "." digits in a text (3.3.0-dev gives 3.3.0, a
// fourth group is not taken); none when there is no such run.
std::optional<std::string_view> find_dotted_version(std::string_view text);

}  // namespace tamri::protocol
