// The discovered-device record and its texts.
#include "discovery/discovered_device.h"

#include <fmt/format.h>

namespace tamri::discovery {

// Width 12 is only a minimum, so the mask is what keeps the text at 12 digits: 0x00010000000000AB
// has bit 48 set and gives "0000000000ab", where the unmasked value would print 13.
std::string device_id_from_address(std::uint64_t address) { return fmt::format("{:012x}", address & 0xFFFF'FFFF'FFFFull); }

json::OrderedValue to_json(const DiscoveredDevice& device) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = device.id;
  out["name"] = device.name;
  out["paired"] = device.paired;
  out["connected"] = device.connected;
  out["dongle"] = device.dongle;
  return out;
}

// Keeps the order of the span; an empty one gives an empty array.
json::OrderedValue to_json(std::span<const DiscoveredDevice> devices) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& device : devices) out.push_back(to_json(device));
  return out;
}

std::vector<std::string> pair_state_name(std::span<const DiscoveredDevice> devices) {
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const auto& device : devices) {
    // Connected is tested first, so a device that is connected but not paired reads "connected".
    const char* state = device.connected ? "connected" : device.paired ? "paired" : "unpaired";
    out.push_back(fmt::format("{} [{}]", device.name, state));
  }
  return out;
}

}  // namespace tamri::discovery
