// Discovery against the fake bluetoothd: the adapter state, the paired headsets and an
// inquiry, with and without the scan-debug lines.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "bluez_mock.h"
#include "discovery/discovery.h"
#include "runtime/runtime.h"
#include "support/time_scale.h"

namespace tamri::discovery {
namespace {
using namespace std::chrono_literals;

// One mock serves the whole suite, while every test gets its own Runtime. The mock, the scan-debug
// variable and the bus address outlive a single test, so SetUp and TearDown bring them back to a
// known state; a test that changes one of them need not undo it.
class BluezDiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mock = new test::BluezMock(); }
  static void TearDownTestSuite() {
    delete mock;
    mock = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a mock whose
    // connection was never made. The check has to come before reset(), which already needs that
    // connection.
    ASSERT_TRUE(mock->ready());
    mock->reset();
    ::unsetenv("TAMRI_SCAN_DEBUG");
  }
  void TearDown() override {
    ::unsetenv("TAMRI_SCAN_DEBUG");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mock->bus_address().c_str(), 1);
  }

  std::uint8_t adapter_state() { return *rt.block_on(bluetooth_adapter_state()); }
  // block_on wraps the task's own result in one more layer. The star takes off that layer only, so
  // the expected with its error text is left for the test to inspect.
  tamri::expected<std::vector<DiscoveredDevice>, std::string> paired() { return *rt.block_on(list_paired_headsets()); }

  static inline test::BluezMock* mock = nullptr;
  runtime::Runtime rt;
};

TEST_F(BluezDiscoveryTest, AdapterStateFollowsTheFirstAdapter) {
  EXPECT_EQ(adapter_state(), kNoAdapter);
  auto adapter = mock->add_adapter("hci0");
  EXPECT_EQ(adapter_state(), kAdapterOn);
  // The adapter stays on the bus and only its Powered value changes, so this tells "off" apart
  // from "no adapter".
  mock->set_property(adapter, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(FALSE));
  EXPECT_EQ(adapter_state(), kAdapterOff);
  // A second adapter sorts after the first and changes nothing.
  mock->add_adapter("hci1");
  // A freshly added adapter reads as on, as the check after hci0 shows. An answer taken from hci1
  // would therefore be kAdapterOn here.
  EXPECT_EQ(adapter_state(), kAdapterOff);
}

TEST_F(BluezDiscoveryTest, NoSystemBusMeansNoAdapterAndAFailedListing) {
  // The folder is new and nothing listens at "none" in it, so connecting fails. TearDown points
  // the variable back at the mock for the next test.
  test::ScratchDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(adapter_state(), kNoAdapter);
  // The failure has to show at once; a lookup that sat out a long D-Bus timeout would exceed the
  // scaled two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(2s));
  auto list = paired();
  // The two calls treat the same failure differently: the state folds it into kNoAdapter, while
  // the listing hands it on as an error with a text.
  ASSERT_FALSE(list);
  EXPECT_FALSE(list.error().empty());
}

TEST_F(BluezDiscoveryTest, PairedListingKeepsOnlyHeadsetsOfTheSupportedModels) {
  mock->add_adapter("hci0");
  // An adapter without devices is a success with an empty list, unlike the missing bus in the test
  // above.
  EXPECT_EQ(paired().value(), std::vector<DiscoveredDevice>{});
  // Each device stands for one case: paired but not connected, paired and connected with a word
  // before the model, paired but of no supported model, and a supported model that is not paired.
  // Only the first two may be listed. They are added with AA first and expected with 00a0 first,
  // so the listing does not follow the order of adding.
  mock->add_device("hci0", "AA:BB:CC:DD:EE:FF", "QMX70.2");
  mock->add_device("hci0", "00:A0:B1:C2:D3:E4", "Office QMX40");
  mock->add_device("hci0", "11:22:33:44:55:66", "MX Mouse");
  mock->add_device("hci0", "22:33:44:55:66:77", "QMX40");  // not paired
  mock->mark_paired("hci0", "AA:BB:CC:DD:EE:FF");
  mock->mark_paired("hci0", "00:A0:B1:C2:D3:E4");
  mock->mark_paired("hci0", "11:22:33:44:55:66");
  mock->mark_connected("hci0", "00:A0:B1:C2:D3:E4");
  mock->mark_connected("hci0", "11:22:33:44:55:66");

  // Unset, not valid UTF-8, and the empty text (which turns the lines on).
  for (const char* flag : {static_cast<const char*>(nullptr), "\xff", ""}) {
    // For the null flag the left side stops the test before the dereference. Of the two values
    // that are set, only the empty one counts as on; "\xff" must leave the listing silent.
    const bool debug = flag && *flag == '\0';
    // Nothing unsets the variable inside the loop, so the unset round has to be the first one.
    if (flag) ::setenv("TAMRI_SCAN_DEBUG", flag, 1);
    ::testing::internal::CaptureStderr();
    auto list = paired();
    // The capture ends before any ASSERT can return from the test, which would otherwise leave
    // stderr redirected.
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(json::dump(to_json(std::span<const DiscoveredDevice>(*list))),
              R"([{"id":"00a0b1c2d3e4","name":"Office QMX40","paired":true,"connected":true,"dongle":false},)"
              R"({"id":"aabbccddeeff","name":"QMX70.2","paired":true,"connected":false,"dongle":false}])");
    if (debug) {
      // Only the headsets that are kept get a line; the paired mouse has none.
      EXPECT_EQ(lines,
                "[scan-debug] paired 'Office QMX40' addr=00a0b1c2d3e4 le_connected=true classic_connected=true\n"
                "[scan-debug] paired 'QMX70.2' addr=aabbccddeeff le_connected=false classic_connected=false\n");
    } else {
      EXPECT_EQ(lines, "");
    }
  }
}

// A name is what the device says it is: a line feed or a terminal's escape in it shows
// escaped, never as a line of its own or a control sequence.
TEST_F(BluezDiscoveryTest, ScanDebugLinesShowTheNamesEscaped) {
  mock->add_adapter("hci0");
  // The name holds "QMX40" so that it passes the model filter and reaches the debug line at all.
  // The text after the line feed imitates the prefix of a real line.
  mock->add_device("hci0", "00:A0:B1:C2:D3:E4", "\x1b[31mred\n[scan-debug] forged QMX40");
  mock->mark_paired("hci0", "00:A0:B1:C2:D3:E4");
  ::setenv("TAMRI_SCAN_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  auto list = paired();
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(lines,
            "[scan-debug] paired '\\u{1b}[31mred\\n[scan-debug] forged QMX40' addr=00a0b1c2d3e4 le_connected=false "
            "classic_connected=false\n");
}

// What bluetoothd does on StartDiscovery here: a new headset appears (its name padded),
// a known headset is heard twice (renamed in between), a paired one and a speaker too.
constexpr const char* kStartDiscovery = R"(
self.props['org.bluez.Adapter1']['Discovering'] = True
objects['/'].AddDevice('hci0', '22:22:22:22:22:22', '  QMX70.2 ')
known = objects['/org/bluez/hci0/dev_33_33_33_33_33_33']
known.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                 ['org.bluez.Device1', {'RSSI': dbus.Int16(-40, variant_level=1)}, []])
known.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                 ['org.bluez.Device1', {'Name': dbus.String('Renamed QMX40', variant_level=1),
                                        'RSSI': dbus.Int16(-41, variant_level=1)}, []])
objects['/org/bluez/hci0/dev_44_44_44_44_44_44'].EmitSignal(
    'org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
    ['org.bluez.Device1', {'RSSI': dbus.Int16(-50, variant_level=1)}, []])
objects['/'].AddDevice('hci0', '55:55:55:55:55:55', 'Speaker')
)";

TEST_F(BluezDiscoveryTest, InquiryKeepsUnpairedHeadsetsHeardDuringTheWindow) {
  auto adapter = mock->add_adapter("hci0");
  mock->add_device("hci0", "11:11:11:11:11:11", "QMX40");  // known, never heard
  mock->add_device("hci0", "33:33:33:33:33:33", "Kitchen QMX40");
  mock->add_device("hci0", "44:44:44:44:44:44", "QMX40");
  mock->mark_paired("hci0", "44:44:44:44:44:44");
  // The script sets Discovering itself and sends its signals while the call is handled, so they
  // fall at the start of the inquiry and a short window is enough to hear them.
  mock->add_method(adapter, "org.bluez.Adapter1", "StartDiscovery", "", "", kStartDiscovery);

  transport::BluezOptions options;
  options.inquiry_window = test::scaled(300ms);
  // The quiet round comes first because the variable, once set, stays set until TearDown.
  for (bool debug : {false, true}) {
    if (debug) ::setenv("TAMRI_SCAN_DEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    auto found = inquiry_scan(options);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // Address 11 was never heard, 44 is paired and 55 is no headset, so two remain. The padded
    // name comes out trimmed, and 33 keeps the name of its first hearing although it was renamed
    // before the second.
    EXPECT_EQ(json::dump(to_json(std::span<const DiscoveredDevice>(found))),
              R"([{"id":"222222222222","name":"QMX70.2","paired":false,"connected":false,"dongle":false},)"
              R"({"id":"333333333333","name":"Kitchen QMX40","paired":false,"connected":false,"dongle":false}])");
    if (debug) {
      // The lines are written per report and not per kept device: 22, 33 twice and 55 make the
      // four. The speaker shows up here although the result drops it, and the paired 44 does not.
      EXPECT_EQ(lines,
                "  - name='QMX70.2' addr=222222222222\n"
                "  - name='Kitchen QMX40' addr=333333333333\n"
                "  - name='Renamed QMX40' addr=333333333333\n"
                "  - name='Speaker' addr=555555555555\n"
                "[scan-debug] inquiry reported 4 device(s)\n");
    } else {
      EXPECT_EQ(lines, "");
    }
    // The devices stay for the second round; its new devices are removed first.
    (void)mock->call(adapter, "org.bluez.Adapter1", "RemoveDevice",
                     g_variant_new("(o)", "/org/bluez/hci0/dev_22_22_22_22_22_22"));
    (void)mock->call(adapter, "org.bluez.Adapter1", "RemoveDevice",
                     g_variant_new("(o)", "/org/bluez/hci0/dev_55_55_55_55_55_55"));
    mock->set_property("/org/bluez/hci0/dev_33_33_33_33_33_33", "org.bluez.Device1", "Name",
                       g_variant_new_string("Kitchen QMX40"));
  }
  auto calls = mock->calls(adapter);
  std::vector<std::string> names;
  // An entry looks like "StartDiscovery[]", so cutting at the first bracket leaves the bare method
  // name.
  for (const auto& call : calls) names.push_back(call.substr(0, call.find('[')));
  // Each round gives five calls: the first three come from the scan, the two RemoveDevice calls
  // from the loop above. The order also shows that the filter is set before discovery starts and
  // that discovery is stopped each time.
  EXPECT_EQ(names, (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery", "RemoveDevice",
                                             "RemoveDevice", "SetDiscoveryFilter", "StartDiscovery", "StopDiscovery",
                                             "RemoveDevice", "RemoveDevice"}));
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find("'Transport': <'bredr'>"), std::string::npos) << calls[0];
}

// The program's exit ends a search in progress at once, the adapter's discovery stopped
// as usual, and no search starts after it. The end is for good, so it runs in a child.
TEST_F(BluezDiscoveryTest, AnEndedInquiryReturnsAtOnceAndNoneStartsAfter) {
  // The threadsafe style starts the program again for the child instead of going on after a bare
  // fork, where the threads of GDBus and the runtime would be missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The window is 120 seconds and the whole run must stay under 60, so a search that sits out its
  // window fails on "quick", be it the first or the one after the end. The exit code and the
  // printed line are both checked, and the line tells which condition failed.
  EXPECT_EXIT(
      {
        auto adapter = mock->add_adapter("hci0");
        transport::BluezOptions options;
        options.inquiry_window = 120s;
        auto called = [&](std::string_view method) {
          // Each question goes to the mock over the bus, so polling it shows when discovery has
          // really begun there. The entries carry arguments after the name, hence the prefix
          // comparison.
          for (const auto& call : mock->calls(adapter))
            if (call.starts_with(method)) return true;
          return false;
        };
        const auto started = std::chrono::steady_clock::now();
        std::thread scan([&] { (void)inquiry_scan(options); });
        while (!called("StartDiscovery") && std::chrono::steady_clock::now() - started < 30s)
          std::this_thread::sleep_for(10ms);
        end_inquiries();
        scan.join();
        const bool stopped = called("StopDiscovery");
        const bool none_after = inquiry_scan(options).empty();
        const bool quick = std::chrono::steady_clock::now() - started < 60s;
        std::fprintf(stderr, "stopped=%d none_after=%d quick=%d\n", stopped, none_after, quick);
        // The child started its own fake bluetoothd in a scratch folder of its own: both go
        // before an end that runs no destructors.
        delete mock;
        mock = nullptr;
        std::_Exit(stopped && none_after && quick ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "stopped=1 none_after=1 quick=1");
}

TEST_F(BluezDiscoveryTest, AFailedInquiryIsAnEmptyList) {
  auto adapter = mock->add_adapter("hci0");
  // The raised exception reaches the caller as a D-Bus error with this name and text, and both
  // must appear in the debug line.
  mock->add_method(adapter, "org.bluez.Adapter1", "StartDiscovery", "", "",
                   "raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')");
  ::setenv("TAMRI_SCAN_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  auto found = inquiry_scan({});
  // The returned list is the same for a failure and for a room without headsets; only this line
  // tells them apart.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[scan-debug] org.bluez.Adapter1.StartDiscovery -> Resource Not Ready (org.bluez.Error.NotReady) (no devices "
            "discovered?)\n");
  EXPECT_TRUE(found.empty());

  // The reset removes the adapter together with the scripted method, so the next scan fails one
  // step earlier. The debug variable is still set from above.
  mock->reset();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(inquiry_scan({}).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[scan-debug] org.bluez.Adapter1 -> no Bluetooth adapter (no devices discovered?)\n");
}

}  // namespace
}  // namespace tamri::discovery
