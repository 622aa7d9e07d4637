// One headset found by discovery, as the page receives it, and the log text of a list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "json/json.h"

namespace tamri::discovery {

struct DiscoveredDevice {
  std::string id;  // the address as 12 lower-case hex digits
  std::string name;
  bool paired = false;
  bool connected = false;
  bool dongle = false;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// The low 48 bits of the address as 12 lower-case hex digits, zero-padded.
std::string device_id_from_address(std::uint64_t address);

// {"id", "name", "paired", "connected", "dongle"}, in that order.
json::OrderedValue to_json(const DiscoveredDevice& device);
json::OrderedValue to_json(std::span<const DiscoveredDevice> devices);

// "Name [connected]", "Name [paired]" or "Name [unpaired]" for each entry.
std::vector<std::string> pair_state_name(std::span<const DiscoveredDevice> devices);

}  // namespace tamri::discovery
