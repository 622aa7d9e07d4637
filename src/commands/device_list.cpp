// Device keys, list merging and the dongle headsets' place in the list.
#include "commands/device_list.h"

#include <set>

#include "core/ascii.h"
#include "core/digits.h"
#include "core/utf8.h"

namespace tamri::commands {
namespace {

std::string name_key(std::string_view name) { return ascii_lowered(::tamri::trim_unicode_whitespace(name)); }

// The 12 digits of a usable address, or the name key.
std::string entry_key(const DiscoveredDevice& device) {
  // The key must be exactly 12 digits. An id with the "dongle:" prefix adds its own hex letters
  // "d" and "e", which makes 14 with a full address, so such an entry is matched by name.
  std::string digits = device_key(device.id);
  if (digits.size() == 12 && digits.find_first_not_of('0') != std::string::npos) return digits;
  return name_key(device.name);
}

}  // namespace

std::string device_key(std::string_view text) {
  std::string key;
  for (char c : text)
    if (is_hex(c)) key.push_back(ascii_lower(c));
  return key;
}

std::vector<DiscoveredDevice> merge_device_lists(std::vector<DiscoveredDevice> first,
                                                 std::vector<DiscoveredDevice> second) {
  std::vector<DiscoveredDevice> out;
  std::set<std::string> keys;
  std::set<std::string> names;
  auto take = [&](DiscoveredDevice& device) {
    const std::string key = entry_key(device);
    const std::string name = name_key(device.name);
    // The two are equal when the entry has no usable address. It is then dropped if any earlier
    // entry has its name, even one kept under an address. An entry with an address is not dropped
    // for its name alone.
    if (key == name && names.count(name)) return;
    if (!keys.insert(key).second) return;
    names.insert(name);
    out.push_back(std::move(device));
  };
  for (auto& device : first) take(device);
  for (auto& device : second) take(device);
  return out;
}

std::vector<DiscoveredDevice> dedupe_devices(std::vector<DiscoveredDevice> devices,
                                             const std::vector<DongleHeadset>& dongle_headsets) {
  std::set<std::string> direct;
  // These keys are gathered first because a direct connection decides against the dongle entry in
  // the next loop.
  for (const auto& device : devices)
    if (device.connected) direct.insert(device_key(device.id));
  std::vector<const DongleHeadset*> kept;
  std::set<std::string> dongle_keys;
  for (const auto& headset : dongle_headsets) {
    // A dongle headset without an address can't be matched to a Bluetooth entry, so it is kept and
    // replaces nothing.
    if (headset.address && direct.count(device_key(*headset.address))) continue;
    kept.push_back(&headset);
    if (headset.address) dongle_keys.insert(device_key(*headset.address));
  }
  std::vector<DiscoveredDevice> out;
  // A directly connected entry survives here, since its key never got into dongle_keys. A paired
  // but unconnected one with the same address gives way to the dongle entry, which is added at the
  // end of the list.
  for (auto& device : devices)
    if (!dongle_keys.count(device_key(device.id))) out.push_back(std::move(device));
  for (const auto* headset : kept) out.push_back(DiscoveredDevice{headset->id, headset->name, true, true, true});
  return out;
}

}  // namespace tamri::commands
