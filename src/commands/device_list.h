// The device lists the page shows: one entry per headset, Bluetooth entries joined
// without duplicates, and the headsets reached through dongles put in place of the
// Bluetooth entries they stand for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tamri::commands {

// One list entry: {"id", "name", "paired", "connected", "dongle"}.
struct DiscoveredDevice {
  std::string id;
  std::string name;
  bool paired = false;
  bool connected = false;
  bool dongle = false;
  bool operator==(const DiscoveredDevice&) const = default;
};

json::OrderedValue to_json(const DiscoveredDevice& device);
json::OrderedValue to_json(const std::vector<DiscoveredDevice>& devices);

// A headset reached through an attached dongle.
struct DongleHeadset {
  std::string id;    // "dongle:" + the dongle's identifier
  std::string name;  // may be empty
  std::optional<std::string> address;  // the headset's own Bluetooth address
  bool operator==(const DongleHeadset&) const = default;
};

// The hexadecimal digits of a text, in order and lower-cased; everything else dropped.
std::string device_key(std::string_view text);

// Both lists joined, the first occurrence of a headset kept: an entry is the same
// headset as an earlier one when their 12-digit addresses match, or, without a usable
// address, when their trimmed lower-cased names match.
std::vector<DiscoveredDevice> merge_device_lists(std::vector<DiscoveredDevice> first,
                                                 std::vector<DiscoveredDevice> second);

// The Bluetooth entries and the dongle headsets, each headset once: a headset connected
// directly stays a Bluetooth entry, any other one reached through a dongle becomes the
// dongle entry.
std::vector<DiscoveredDevice> dedupe_devices(std::vector<DiscoveredDevice> devices,
                                             const std::vector<DongleHeadset>& dongle_headsets);

// "name[connected]", "name[paired]" or "name[unpaired]" for each entry.
std::vector<std::string> pair_state_names(const std::vector<DiscoveredDevice>& devices);

}  // namespace tamri::commands
