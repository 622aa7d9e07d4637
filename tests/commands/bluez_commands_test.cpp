// The discovery commands on this computer's Bluetooth side against a fake bluetoothd
// (python3-dbusmock's bluez5 on a private bus), with the fake dongle side: what the page
// gets from discover, pair and connected_headsets when bluetoothd answers as it does.
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <glib.h>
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
  o.inquiry_window = scaled(1200ms);  // many times what a device added meanwhile takes to show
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
  std::jthread nearby([] {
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

// The device bonds as bluetoothd does: Pair() takes a while, a second Pair() meanwhile
// answers InProgress, and CancelPairing() ends the bonding under way (see the script).
void bond_like_bluetoothd(const tamri::test::BluezMock& mock, const std::string& device,
                          std::chrono::milliseconds bonding) {
  gint status = 0;
  GError* error = nullptr;
  std::vector<std::string> argv = {"/usr/bin/python3", TAMRI_TEST_BLUEZ_BONDING, mock.bus_address(), device,
                                    std::to_string(bonding.count())};
  std::vector<gchar*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gchar* errors = nullptr;
  const bool ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                                &errors, &status, &error);
  EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << (error ? error->message : "") << (errors ? errors : "");
  if (error) g_error_free(error);
  g_free(errors);
}

// A second pair of a headset while its pairing runs (the page asking again) waits for
// that pairing and answers its outcome: a second pairing of its own would cancel the
// first's bonding, and the first the second's.
TEST_F(BluezCommandsTest, ASecondPairOfAHeadsetBeingPairedWaitsForThatPairing) {
  mock->add_adapter();
  std::jthread nearby([] {
    EXPECT_TRUE(tamri::test::eventually([] { return discovering(*mock); }, 10s, 10ms));
    mock->add_device("hci0", "00:11:22:33:44:66", "Nearby QMX40");
  });
  auto listed = call("discover");
  nearby.join();
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  const std::string device = "/org/bluez/hci0/dev_00_11_22_33_44_66";
  bond_like_bluetoothd(*mock, device, scaled(1500ms));
  auto calls = [&](std::string_view method) {
    int n = 0;
    for (const auto& c : mock->calls(device)) n += c.starts_with(method) && c[method.size()] == '[';
    return n;
  };

  auto first = call_async("pair", {{"device_id", "00:11:22:33:44:66"}});
  ASSERT_TRUE(tamri::test::eventually([&] { return calls("Pair") == 1; }, 10s, 5ms));
  auto second = call_async("pair", {{"device_id", "001122334466"}});
  ASSERT_EQ(first.wait_for(scaled(20s)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(scaled(20s)), std::future_status::ready);
  EXPECT_EQ(first.get().value, nullptr);
  EXPECT_EQ(second.get().value, nullptr);
  EXPECT_EQ(calls("Pair"), 1);
  EXPECT_EQ(calls("CancelPairing"), 0);
  EXPECT_EQ(log->count("the headset is being paired already; waiting for that pairing"), 1);

  // Once it is over, the headset is paired: a pair now asks bluetoothd nothing more.
  EXPECT_EQ(call("pair", {{"device_id", "00:11:22:33:44:66"}}).value, nullptr);
  EXPECT_EQ(calls("Pair"), 1);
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
  std::jthread nearby([] {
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
