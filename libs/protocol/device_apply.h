// Applying decoded events to the device state: which sections change, which extra
// updates the page gets, and which reads the state wants next.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "protocol/decoders.h"
#include "protocol/device_state.h"
#include "protocol/gaia.h"

namespace tamri::protocol {

struct SelectPendingSet { std::uint8_t set = 0; bool operator==(const SelectPendingSet&) const = default; };
struct ReadUserBands {
  std::uint8_t start = 0;
  std::uint8_t end = 0;
  bool operator==(const ReadUserBands&) const = default;
};
struct NextFeaturesPage { bool operator==(const NextFeaturesPage&) const = default; };
struct ReadStatistics {
  std::uint16_t category = 0;
  std::uint8_t first_statistic_id = 0;
  bool operator==(const ReadStatistics&) const = default;
};
struct ReadPromptVolume { bool operator==(const ReadPromptVolume&) const = default; };

using FollowUp = std::variant<SelectPendingSet, ReadUserBands, NextFeaturesPage, ReadStatistics, ReadPromptVolume>;

struct ApplyResult {
  std::vector<DeviceUpdate> updates;  // changed sections in section order, then explicit items
  std::vector<FollowUp> follow_ups;
  bool operator==(const ApplyResult&) const = default;
};

ApplyResult apply_device_event(DeviceState& state, const DeviceEvent& event);

// The request a follow-up stands for.
GaiaPacket follow_up_reads(const FollowUp& follow_up);

// Local Auracast edits the session makes on a command's behalf.
std::vector<DeviceUpdate> edit_auracast_joining(DeviceState& state, const AuracastSource& source);
std::vector<DeviceUpdate> edit_auracast_scan_started(DeviceState& state);
std::vector<DeviceUpdate> edit_auracast_error_cleared(DeviceState& state);

}  // namespace tamri::protocol
