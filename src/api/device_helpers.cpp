// The command layer's gate and JSON helpers over the shared headset helpers.
#include "api/device_helpers.h"

namespace tamri::api {

// An absent model becomes JSON null; a present one becomes its display name as a string.
json::OrderedValue headset_model_json(std::optional<HeadsetModel> model) {
  if (!model) return nullptr;
  return std::string(headset_model_name(*model));
}

json::OrderedValue to_json(const FirmwareGate& gate) {
  json::OrderedValue out = json::OrderedValue::object();
  out["blocked"] = gate.blocked;
  out["minimum"] = gate.minimum ? json::OrderedValue(*gate.minimum) : json::OrderedValue(nullptr);
  return out;
}

// Scans linearly, so the first entry wins if a feature is listed twice. Not finding it gives no
// value, which check_feature_gate treats like a version that is too low.
std::optional<std::uint8_t> feature_version(std::span<const SupportedFeature> features, std::uint8_t feature) {
  for (const auto& entry : features)
    if (entry.feature == feature) return entry.version;
  return std::nullopt;
}

expected<void, session::SessionError> check_feature_gate(const std::optional<FirmwareGate>& gate,
                                                         std::span<const SupportedFeature> features,
                                                         std::uint8_t feature, std::uint8_t min_version) {
  // The firmware gate is tested first, so a blocked headset reports the update even when the
  // feature is missing too. An absent gate blocks nothing.
  if (gate && gate->blocked) return unexpected(session::SessionError::firmware_update_required());
  const auto version = feature_version(features, feature);
  // With min_version 2, versions 2 and 3 pass, while 1 or an unlisted feature is refused.
  if (!version || *version < min_version) return unexpected(session::SessionError::feature_not_supported());
  return {};
}

}  // namespace tamri::api
