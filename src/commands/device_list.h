// The device lists the page shows: one entry per headset, Bluetooth entries joined
// without duplicates, and the headsets reached through dongles put in place of the
// Bluetooth entries they stand for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovered_device.h"
#include "dongle/dongle_side.h"
#include "json/json.h"

namespace tamri::commands {

using discovery::DiscoveredDevice;
using discovery::to_json;
using dongle::DongleHeadset;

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

}  // namespace tamri::commands
