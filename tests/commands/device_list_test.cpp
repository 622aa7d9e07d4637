// Device keys, list merging, the dongle headsets' place in the list, and the
// connected-headset record.
#include <gtest/gtest.h>

#include "commands/app_state.h"
#include "commands/device_list.h"

namespace tamri::commands {
namespace {

// The last field is false here and true in entries made from a dongle headset, as the end of the
// DedupeDevices test shows.
DiscoveredDevice bt(std::string id, std::string name, bool paired = true, bool connected = false) {
  return DiscoveredDevice{std::move(id), std::move(name), paired, connected, false};
}

// Flattens a list to "id/name" in order, so a comparison covers order and spelling but not the
// paired and connected flags.
std::vector<std::string> ids(const std::vector<DiscoveredDevice>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id + "/" + d.name);
  return out;
}

// Hex digits are kept wherever they stand, even in a prefix: "dongle:" contributes its d and e,
// which makes a 14-digit key that cannot equal the 12-digit key of a plain address.
TEST(DeviceKey, KeepsHexDigitsLowerCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AA:BB:CC:DD:EE:FF", "aabbccddeeff"},
      {"aA:Bb:cC:dD:eE:fF", "aabbccddeeff"},
      {"aabbccddeeff", "aabbccddeeff"},
      {"dongle:00:11:22:33:44:55", "de001122334455"},
      {"xyz-", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(device_key(in), want) << in;
}

TEST(MergeDeviceLists, FirstOccurrenceWinsAndNamesStandInForMissingAddresses) {
  struct Case {
    std::string name;
    std::vector<DiscoveredDevice> first, second;
    std::vector<std::string> want;
  };
  // A usable address decides alone, so the two entries named X both stay. Otherwise the name is
  // compared trimmed and in lower case: " My QMX40 " and "my qmx40" both become "my qmx40", and
  // the later one goes. The surviving entry keeps its own spelling of id and name.
  const std::vector<Case> cases = {
      {"same address in both lists: the first list's entry",
       {bt("AA:BB:CC:DD:EE:FF", "Paired")},
       {bt("aabbccddeeff", "Nearby", false)},
       {"AA:BB:CC:DD:EE:FF/Paired"}},
      {"zero address keys by name: a later nameless twin without address goes, one with an address stays",
       {bt("00:00:00:00:00:00", " My QMX40 ")},
       {bt("000000000000", "my qmx40", false), bt("11:22:33:44:55:66", "My QMX40", false)},
       {"00:00:00:00:00:00/ My QMX40 ", "11:22:33:44:55:66/My QMX40"}},
      {"an id that is no address keys by name",
       {bt("weird", "A"), bt("also weird", "a")},
       {},
       {"weird/A"}},
      {"distinct addresses all stay, in order",
       {bt("11:11:11:11:11:11", "X")},
       {bt("22:22:22:22:22:22", "X", false)},
       {"11:11:11:11:11:11/X", "22:22:22:22:22:22/X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(merge_device_lists(c.first, c.second)), c.want) << c.name;
}

// The headset's Bluetooth address, not its dongle id, is matched against the list, whatever its
// letter case. A connected match suppresses the dongle entry; a match that is merely paired is
// removed and the dongle entry goes to the end. Without an address nothing can match, so both
// entries stay.
TEST(DedupeDevices, DongleHeadsetsReplaceTheEntriesTheyStandFor) {
  const DongleHeadset behind_dongle{"dongle:00:11:22:33:44:55", "Dongle QMX40", "AA:BB:CC:DD:EE:FF"};
  struct Case {
    std::string name;
    std::vector<DiscoveredDevice> devices;
    std::vector<DongleHeadset> dongles;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"connected directly too: only the Bluetooth entry",
       {bt("aa:bb:cc:dd:ee:ff", "QMX40", true, true)},
       {behind_dongle},
       {"aa:bb:cc:dd:ee:ff/QMX40"}},
      {"paired but not connected: only the dongle entry",
       {bt("AA:BB:CC:DD:EE:FF", "QMX40", true, false), bt("11:11:11:11:11:11", "Other")},
       {behind_dongle},
       {"11:11:11:11:11:11/Other", "dongle:00:11:22:33:44:55/Dongle QMX40"}},
      {"a dongle headset of unknown address is added",
       {bt("AA:BB:CC:DD:EE:FF", "QMX40")},
       {{"dongle:00:11:22:33:44:55", "", std::nullopt}},
       {"AA:BB:CC:DD:EE:FF/QMX40", "dongle:00:11:22:33:44:55/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(dedupe_devices(c.devices, c.dongles)), c.want) << c.name;
  // Compares a whole entry, since ids() leaves out the flags: a dongle headset counts as paired
  // and connected even when the device list is empty.
  const auto entry = dedupe_devices({}, {behind_dongle});
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0], (DiscoveredDevice{"dongle:00:11:22:33:44:55", "Dongle QMX40", true, true, true}));
}

TEST(HeadsetRecord, FromTheSessionRecord) {
  struct Case {
    std::string name;
    std::string bt_name;
    std::optional<std::string> firmware, app_raw;
    std::optional<std::uint8_t> battery;
    ConnectedHeadset want;
  };
  // The third expected field is derived from the Bluetooth name: "Office QMX70.2" gives "qmx702"
  // with the dot dropped, while "MyQMX40", where letters run into the model, gives an empty
  // string. The version falls back from the firmware version to the raw one, where "QMX 3.4.1-rc2
  // build" yields "3.4.1". A missing version becomes an empty string and a missing battery level
  // 0.
  const std::vector<Case> cases = {
      {"firmware version wins", "Office QMX70.2", "3.4.1", "app 9.9.9", 80,
       {"id", "Office QMX70.2", "qmx702", "3.4.1", 80}},
      {"dotted run of the raw version", "QMX40", std::nullopt, "QMX 3.4.1-rc2 build", std::nullopt,
       {"id", "QMX40", "qmx40", "3.4.1", 0}},
      {"raw version without a dotted run is taken whole", "x", std::nullopt, "build 12", 5,
       {"id", "x", "", "build 12", 5}},
      {"nothing known", "MyQMX40", std::nullopt, std::nullopt, std::nullopt, {"id", "MyQMX40", "", "", 0}},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so no optional value carries over from the one before.
    protocol::SessionInfo info;
    info.device_id = "id";
    info.bt_name = c.bt_name;
    info.model = "QMX40";  // the session's own model is not used
    info.state.info.firmware_version = c.firmware;
    info.state.info.app_version_raw = c.app_raw;
    info.state.battery.percent = c.battery;
    EXPECT_EQ(headset_record_from_info(info), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tamri::commands
