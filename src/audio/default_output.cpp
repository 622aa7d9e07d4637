// The default sink's properties as a hardware id.
#include "audio/default_output.h"

#include <string_view>

#include "audio/pulse_host.h"
#include "core/ascii.h"
#include "core/digits.h"

namespace tamri::audio {
namespace {

// Turns the name and properties of one sink into a device id text. The bus picks the path: USB
// vendor and product ids come first, then a Bluetooth address looked for in two properties and in
// the sink name, then a fixed text. The helpers answer an empty string for missing or malformed
// input, and that emptiness sends control on to the next choice. No state is kept between calls.
std::string property(const std::map<std::string, std::string>& properties, const std::string& key) {
  auto it = properties.find(key);
  return it == properties.end() ? std::string() : it->second;
}

// 1 to 4 hex digits as exactly 4 lower-case ones; empty when the text is not that.
std::string usb_id(std::string text) {
  // "0x46d" loses its prefix here and is padded below to "046d". A bare "0x" is too short to be
  // stripped and then fails the hex check.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
  if (text.empty() || text.size() > 4) return {};
  for (char c : text)
    if (!is_hex(c)) return {};
  return std::string(4 - text.size(), '0') + ascii_lowered(text);
}

// Six hex pairs with any one separator (":" or "_"), or 12 digits, as 12 lower-case
// digits; empty otherwise.
std::string bluetooth_address(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (is_hex(c))
      digits += ascii_lower(c);
    else if (c != ':' && c != '_' && c != '-')
      return {};
  }
  // Separators are dropped wherever they stand, so the digit count alone decides:
  // "AA:BB:CC:DD:EE:FF" gives "aabbccddeeff".
  return digits.size() == 12 ? digits : std::string();
}

// The address inside a sink name "bluez_sink.AA_BB_CC_DD_EE_FF.a2dp_sink" or
// "bluez_output.AA_BB_CC_DD_EE_FF.1".
std::string address_from_sink_name(const std::string& name) {
  for (std::string_view prefix : {"bluez_sink.", "bluez_output."}) {
    if (name.rfind(prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // When no second dot follows, find gives npos and substr takes the whole rest.
    return bluetooth_address(rest.substr(0, rest.find('.')));
  }
  return {};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool hands_free(const std::map<std::string, std::string>& properties, const std::string& name) {
  // The sink name is searched as well, for sinks that lack the profile properties. The match is a
  // case-sensitive substring, so "headset-head-unit" counts as hands-free.
  for (const std::string& text : {property(properties, "api.bluez5.profile"), property(properties, "bluetooth.protocol"),
                                  property(properties, "device.profile.name"), name}) {
    if (contains(text, "headset") || contains(text, "handsfree") || contains(text, "hands_free") ||
        contains(text, "hfp") || contains(text, "hsp"))
      return true;
  }
  return false;
}

}  // namespace

std::string hardware_id_from_sink(const std::string& sink_name, const std::map<std::string, std::string>& properties) {
  const std::string bus = property(properties, "device.bus");
  if (bus == "usb") {
    const std::string vendor = usb_id(property(properties, "device.vendor.id"));
    const std::string product = usb_id(property(properties, "device.product.id"));
    // Both halves are needed. With either one empty, control goes on to the Bluetooth test and
    // normally ends at "usb\device".
    if (!vendor.empty() && !product.empty()) return "usb\\vid_" + vendor + "&pid_" + product;
  }
  // Any one sign is enough, since a sink may carry a "bluez_" name or an address without a bus
  // property.
  const bool bluez = bus == "bluetooth" || sink_name.rfind("bluez_", 0) == 0 ||
                     !property(properties, "api.bluez5.address").empty();
  if (bluez) {
    std::string address = bluetooth_address(property(properties, "api.bluez5.address"));
    if (address.empty()) address = bluetooth_address(property(properties, "device.string"));
    if (address.empty()) address = address_from_sink_name(sink_name);
    if (!address.empty()) return (hands_free(properties, sink_name) ? "bthhfenum\\" : "bthenum\\") + address;
  }
  // Never the sink's own free-form name: it could hold any of the markers above.
  return bus == "usb" ? "usb\\device" : bus == "bluetooth" ? "bluetooth\\device" : "output\\other";
}

expected<std::string, std::string> default_output_hardware_id() {
  auto sink = TAMRI_TRY(describe_default_sink());
  return hardware_id_from_sink(sink.name, sink.properties);
}

}  // namespace tamri::audio
