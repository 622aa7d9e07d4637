// The command layer's view of the shared headset helpers (address text, model, version
// order, firmware gate), their JSON forms, and the feature gate.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "json/json.h"
#include "protocol/headset_model.h"
#include "protocol/session_info.h"
#include "session/session_error.h"

namespace tamri::api {

using protocol::compare_firmware_versions;
using protocol::firmware_gate;
using protocol::FirmwareGate;
using protocol::headset_model_key;
using protocol::headset_model_name;
using protocol::HeadsetModel;
using protocol::model_from_bt_name;
using protocol::parse_bt_address;
using protocol::parse_headset_model;

// The model name or null.
json::OrderedValue headset_model_json(std::optional<HeadsetModel> model);

// {"blocked": ..., "minimum": ...}
json::OrderedValue to_json(const FirmwareGate& gate);

// One entry of the headset's supported-feature list, in the order it reported them.
struct SupportedFeature {
  std::uint8_t feature = 0;
  std::uint8_t version = 0;

  friend bool operator==(const SupportedFeature&, const SupportedFeature&) = default;
};

// The version of the first entry with that feature id.
std::optional<std::uint8_t> feature_version(std::span<const SupportedFeature> features, std::uint8_t feature);

// The tests of the feature gate over one snapshot of the session's state: a blocked
// firmware gate refuses first (firmware_update_required), then a missing or too old
// feature (feature_not_supported). The session layer's session_with_feature reads the
// snapshot and calls this.
expected<void, session::SessionError> check_feature_gate(const std::optional<FirmwareGate>& gate,
                                                         std::span<const SupportedFeature> features,
                                                         std::uint8_t feature, std::uint8_t min_version);

}  // namespace tamri::api
