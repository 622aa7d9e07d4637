// The discovery commands on this computer's Bluetooth side against a fake bluetoothd
// (python3-dbusmock's bluez5 on a private bus), with the fake dongle side: what the page
// gets from discover, pair and connected_headsets when bluetoothd answers as it does.
#include <thread>

#include <gtest/gtest.h>

#include "bluez_mock.h"
#include "commands/bluez_bluetooth.h"
#include "connection_fixture.h"
#include "support/eventually.h"

namespace tamri::commands::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json device(std::string id, std::string name, bool paired, bool connected, bool dongle = false) {
  return {{"id", std::move(id)}, {"name", std::move(name)}, {"paired", paired}, {"connected", connected},
          {"dongle", dongle}};
}

transport::BluezOptions short_inquiry() {
  transport::BluezOptions o;
  o.inquiry_window = scaled(600ms);
  return o;
}

// True once the program has started the adapter's discovery (the window is open).
bool discovering(tamri::test::BluezMock& mock) {
  for (const auto& call : mock.calls("/org/bluez/hci0"))
    if (call.starts_with("StartDiscovery")) return true;
  return false;
}

class BluezCommandsTest : public ConnectionTest {
 protected:
  BluezCommandsTest() : ConnectionTest(std::make_shared<BluezBluetooth>(short_inquiry())) {}
  static void SetUpTestSuite() { mock = new tamri::test::BluezMock(); }
  static void TearDownTestSuite() {
    delete mock;
    mock = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(mock->ready());
    mock->reset();
  }

  std::vector<ordered_json> found_events() const {
    std::vector<ordered_json> out;
    for (const auto& e : sink->events())
      if (e.name == "discovery://found") out.push_back(e.payload);
    return out;
  }

  static inline tamri::test::BluezMock* mock = nullptr;
};

TEST_F(BluezCommandsTest, NoAdapterOrRadioOffListsOnlyDongleHeadsets) {
  EXPECT_EQ(call("discover").value, error("bluetooth_missing"));
  const std::string adapter = mock->add_adapter();
  mock->set_property(adapter, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(FALSE));
  EXPECT_EQ(call("discover").value, error("bluetooth_off"));
  EXPECT_TRUE(found_events().empty());
  EXPECT_EQ(call("connected_headsets").value, ordered_json::array());

  dongles->headsets = {{"dongle:00:11:22:33:44:55", "Desk QMX40", std::nullopt}};
  const auto dongle_list = ordered_json::array({device("dongle:00:11:22:33:44:55", "Desk QMX40", true, true, true)});
  auto answer = call("discover");
  EXPECT_EQ(answer.value, dongle_list);
  const auto events = found_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (ordered_json{{"devices", dongle_list}, {"scanning", false}}));
  EXPECT_EQ(call("connected_headsets").value, dongle_list);
}

TEST_F(BluezCommandsTest, DiscoverListsPairedThenNearbyAndPairsWhatItListed) {
  mock->add_adapter();
  mock->add_device("hci0", "AA:BB:CC:DD:EE:FF", "Desk QMX70.2");
  mock->mark_paired("hci0", "AA:BB:CC:DD:EE:FF");
  mock->mark_connected("hci0", "AA:BB:CC:DD:EE:FF");
  mock->add_device("hci0", "11:22:33:44:55:77", "Speaker");
  mock->mark_paired("hci0", "11:22:33:44:55:77");
  // A headset comes into range while the inquiry listens; a speaker does too.
  std::thread nearby([] {
    EXPECT_TRUE(tamri::test::eventually([] { return discovering(*mock); }, 10s, 10ms));
    mock->add_device("hci0", "00:11:22:33:44:66", "Nearby QMX40");
    mock->add_device("hci0", "00:11:22:33:44:88", "Kitchen radio");
  });
  auto answer = call("discover");
  nearby.join();
  const auto desk = device("aabbccddeeff", "Desk QMX70.2", true, true);
  const auto listed = ordered_json::array({desk, device("001122334466", "Nearby QMX40", false, false)});
  EXPECT_EQ(answer.value, listed);
  const auto events = found_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (ordered_json{{"devices", ordered_json::array({desk})}, {"scanning", true}}));
  EXPECT_EQ(events[1], (ordered_json{{"devices", listed}, {"scanning", false}}));

  // Pairing: any form of a listed address; bluetoothd then holds it as paired.
  EXPECT_EQ(call("pair", {{"device_id", "00:11:22:33:44:66"}}).value, nullptr);
  GVariant* paired = mock->call("/org/bluez/hci0/dev_00_11_22_33_44_66", "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.bluez.Device1", "Paired"));
  ASSERT_NE(paired, nullptr);
  GVariant* value = nullptr;
  g_variant_get(paired, "(v)", &value);
  EXPECT_TRUE(g_variant_get_boolean(value));
  g_variant_unref(value);
  g_variant_unref(paired);
  EXPECT_EQ(call("pair", {{"device_id", "00:11:22:33:44:88"}}).value, error("device_not_discovered"));
  EXPECT_EQ(call("pair", {{"device_id", "dongle:00:11:22:33:44:66"}}).value,
            error("invalid_argument", "device_id: a dongle route needs no pairing"));

  // Only the connected headset models are connected headsets.
  EXPECT_EQ(call("connected_headsets").value, ordered_json::array({desk}));
}

TEST_F(BluezCommandsTest, AFailedPairedListingLeavesTheInquiry) {
  mock->add_adapter();
  mock->add_device("hci0", "AA:BB:CC:DD:EE:FF", "Desk QMX70.2");
  mock->mark_paired("hci0", "AA:BB:CC:DD:EE:FF");
  // The object listing fails once: on its second call, the paired pass (the adapter check
  // is the first, the inquiry the third).
  mock->add_method("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", "", "a{oa{sa{sv}}}",
                   "self.listings = getattr(self, 'listings', 0) + 1\n"
                   "if self.listings == 2:\n"
                   "    raise dbus.exceptions.DBusException('listing broken', name='org.bluez.Error.Failed')\n"
                   "ret = dbus.Dictionary({dbus.ObjectPath(p): o.props for p, o in objects.items() if p != '/'},"
                   " signature='oa{sa{sv}}')");
  std::thread nearby([] {
    EXPECT_TRUE(tamri::test::eventually([] { return discovering(*mock); }, 10s, 10ms));
    mock->add_device("hci0", "00:11:22:33:44:66", "Nearby QMX40");
  });
  auto answer = call("discover");
  nearby.join();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, ordered_json::array({device("001122334466", "Nearby QMX40", false, false)}));
  const auto events = found_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["devices"], ordered_json::array());
  EXPECT_EQ(log->count("some discovery paths failed"), 1);
  EXPECT_TRUE(log->any_contains("paired: "));
  EXPECT_TRUE(log->any_contains("listing broken"));
}

}  // namespace
}  // namespace tamri::commands::test
