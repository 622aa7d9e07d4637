// Headset helpers shared by the session layer and the commands above it: Bluetooth
// address text, headset model recognition, firmware version order and the firmware gate.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/session_info.h"

namespace tamri::protocol {

// Six hex pairs of either case joined by ":", exactly; the bytes in text order.
// No trimming, no other separator, no prefix.
std::optional<std::array<std::uint8_t, 6>> parse_bt_address(std::string_view text);

enum class HeadsetModel : std::uint8_t { Qmx702, Qmx40 };

// "QMX70.2", "QMX40": the model as the page and the log name it.
std::string_view headset_model_name(HeadsetModel model);
// "qmx702", "qmx40": the model in firmware paths and the connected-headset record.
std::string_view headset_model_key(HeadsetModel model);

// A reported model name: trimmed, compared ignoring ASCII case.
std::optional<HeadsetModel> parse_headset_model(std::string_view model_name);
// A Bluetooth device name: trimmed and lower-cased, it must equal the lower-case model
// name or end with a blank followed by it ("My QMX40"); QMX70.2 is tried first.
std::optional<HeadsetModel> model_from_bt_name(std::string_view bt_name);

// Dotted versions compared numerically field by field; a missing or unreadable field
// counts as 0, so "3.3" equals "3.3.0" and "3.10.0" is above "3.9.9".
std::strong_ordering compare_firmware_versions(std::string_view a, std::string_view b);

// The model's minimum ("3.3.0" for QMX70.2, "2.21.0" for QMX40); blocked when the first
// dotted version in the firmware text is below it (a text without one is not blocked).
FirmwareGate firmware_gate(HeadsetModel model, std::string_view firmware_version);

}  // namespace tamri::protocol
