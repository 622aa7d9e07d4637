// Small pure helpers shared wherever headsets and dongles are handled: Bluetooth
// address text, headset model recognition, firmware version order, the firmware gate
// and the feature gate.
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
#include "protocol/session_info.h"
#include "session/session_error.h"

namespace tamri::api {

// Six hex pairs of either case joined by ":", exactly; the bytes in text order.
// No trimming, no other separator, no prefix.
std::optional<std::array<std::uint8_t, 6>> parse_bt_address(std::string_view text);

enum class HeadsetModel : std::uint8_t { Qmx702, Qmx40 };

// "QMX70.2", "QMX40": the model as the page and the log name it.
std::string_view headset_model_name(HeadsetModel model);
// "qmx702", "qmx40": the model in firmware paths and the connected-headset record.
std::string_view headset_model_key(HeadsetModel model);
// The model name or null.
json::OrderedValue headset_model_json(std::optional<HeadsetModel> model);

// A reported model name: trimmed, compared ignoring ASCII case.
std::optional<HeadsetModel> parse_headset_model(std::string_view model_name);
// A Bluetooth device name: trimmed and lower-cased, it must equal the lower-case model
// name or end with a blank followed by it ("My QMX40"); QMX70.2 is tried first.
std::optional<HeadsetModel> model_from_bt_name(std::string_view bt_name);

// Dotted versions compared numerically field by field; a missing or unreadable field
// counts as 0, so "3.3" equals "3.3.0" and "3.10.0" is above "3.9.9".
std::strong_ordering compare_firmware_versions(std::string_view a, std::string_view b);

// {blocked, minimum}; the session record carries the same type.
using protocol::FirmwareGate;

// {"blocked": ..., "minimum": ...}
json::OrderedValue to_json(const FirmwareGate& gate);

// The model's minimum ("3.3.0" for QMX70.2, "2.21.0" for QMX40); blocked when the first
// dotted version in the firmware text is below it (a text without one is not blocked).
FirmwareGate firmware_gate(HeadsetModel model, std::string_view firmware_version);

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
