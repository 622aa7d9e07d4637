// Pairing against the fake bluetoothd, whose Pair() asks the caller's agent what a
// headset would ask and then fails as each attempt's script says.
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bluez_mock.h"
#include "crash/settings.h"
#include "platform/folders.h"
#include "support/scratch.h"
#include "transport/pairing.h"

namespace tamri::transport {
namespace {

constexpr const char* kTarget = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
constexpr const char* kOther = "/org/bluez/hci0/dev_11_22_33_44_55_66";

// Pair(): each attempt records the registered agent's capability and its answers to the
// scripted requests (found on whichever client exports the agent; "foreign:" asks from
// a connection other than bluetoothd's), then fails with the attempt's error name (""
// succeeds).
std::string pair_code(const std::vector<std::string>& errors, const std::vector<std::pair<std::string, std::string>>& requests) {
  std::string script, asks;
  for (const auto& e : errors) script += "'" + e + "',";
  for (const auto& [method, device] : requests) asks += "('" + method + "','" + device + "'),";
  return fmt::format(R"(
script = [{}]
requests = [{}]
if not hasattr(self, 'pair_log'):
    self.pair_log = []
mgr = objects['/org/bluez']
agent = mgr.agent_paths[-1] if mgr.agent_paths else ''
entry = [str(mgr.capabilities.get(str(agent), 'no agent'))]
bus = self.connection
for method, device in requests:
    caller = bus
    if method.startswith('foreign:'):
        caller = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
    for name in bus.list_names():
        if not name.startswith(':') or name in (bus.get_unique_name(), caller.get_unique_name()) or not agent:
            continue
        try:
            answer = caller.call_blocking(name, agent, 'org.bluez.Agent1', method.replace('foreign:', ''), 'o',
                                          [dbus.ObjectPath(device)])
            entry.append(method + '=' + str(answer))
            break
        except dbus.exceptions.DBusException as e:
            if e.get_dbus_name() in ('org.freedesktop.DBus.Error.UnknownMethod', 'org.freedesktop.DBus.Error.UnknownObject'):
                continue
            entry.append(method + '!' + e.get_dbus_name())
            break
self.pair_log.append(' '.join(entry))
attempt = len(self.pair_log)
error = script[attempt - 1] if attempt <= len(script) else ''
if error:
    raise dbus.exceptions.DBusException('scripted failure', name=error)
)",
                     script, asks);
}

class PairingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mock = new tamri::test::BluezMock(); }
  static void TearDownTestSuite() {
    delete mock;
    mock = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(mock->ready());
    mock->reset();
    mock->add_adapter("hci0");
    mock->add_device("hci0", "AA:BB:CC:DD:EE:FF", "QMX40");
    mock->add_device("hci0", "11:22:33:44:55:66", "QMX70.2");
    mock->add_method(kTarget, "org.bluez.Mock", "PairLog", "", "as", "ret = getattr(self, 'pair_log', [])");
    crash::settings_store().init(folders);
  }

  void script(const std::vector<std::string>& errors, const std::vector<std::pair<std::string, std::string>>& requests = {}) {
    mock->add_method(kTarget, "org.bluez.Device1", "Pair", "", "", pair_code(errors, requests));
  }

  std::vector<std::string> pair_log() {
    std::vector<std::string> out;
    GVariant* reply = mock->call(kTarget, "org.bluez.Mock", "PairLog", nullptr);
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* line = nullptr;
    while (g_variant_iter_next(iter, "&s", &line)) out.emplace_back(line);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  // The device's Pair and CancelPairing calls, in order.
  std::vector<std::string> device_calls() {
    std::vector<std::string> out;
    for (const auto& call : mock->calls(kTarget)) {
      auto name = call.substr(0, call.find('['));
      if (name == "Pair" || name == "CancelPairing") out.push_back(name);
    }
    return out;
  }

  static inline tamri::test::BluezMock* mock = nullptr;
  tamri::test::ScratchDir dir;
  platform::FixedFolders folders{dir / "roaming", dir / "local", std::nullopt};
};

TEST_F(PairingTest, AnAlreadyPairedDeviceNeedsNoAgent) {
  mock->mark_paired("hci0", "AA:BB:CC:DD:EE:FF");
  script({"org.bluez.Error.Failed"});
  EXPECT_TRUE(pair_device("aa-bb-cc-dd-ee-ff"));
  EXPECT_TRUE(device_calls().empty());
  for (const auto& call : mock->calls("/org/bluez")) EXPECT_EQ(call.find("RegisterAgent"), std::string::npos) << call;
}

TEST_F(PairingTest, FourFailedAttemptsReportTheLastStatus) {
  struct Case {
    const char* last_error;
    int status;
  };
  for (const Case& c : {Case{"org.bluez.Error.Failed", 19}, Case{"org.bluez.Error.AuthenticationRejected", 17},
                        Case{"org.bluez.Error.InProgress", 15}, Case{"org.bluez.Error.ConnectionAttemptFailed", 4}}) {
    SetUp();
    script({"org.bluez.Error.AuthenticationFailed", "org.bluez.Error.AuthenticationTimeout",
            "org.bluez.Error.AuthenticationCanceled", c.last_error});
    auto paired = pair_device("AA:BB:CC:DD:EE:FF");
    ASSERT_FALSE(paired) << c.last_error;
    EXPECT_EQ(transport_error_text(paired.error()),
              fmt::format("connect failed: pairing failed after all strategies (last status {})", c.status));
    EXPECT_EQ(device_calls(), (std::vector<std::string>{"Pair", "CancelPairing", "Pair", "CancelPairing", "Pair",
                                                        "CancelPairing", "Pair"}));
    EXPECT_EQ(pair_log(),
              (std::vector<std::string>{"NoInputNoOutput", "NoInputNoOutput", "KeyboardDisplay", "KeyboardDisplay"}));
  }
  // Every agent was unregistered after its attempt.
  bool unregistered = false;
  for (const auto& call : mock->calls("/org/bluez")) unregistered = unregistered || call.starts_with("UnregisterAgent");
  EXPECT_TRUE(unregistered);
}

TEST_F(PairingTest, AlreadyExistsCountsAsSuccess) {
  script({"org.bluez.Error.AuthenticationFailed", "org.bluez.Error.AlreadyExists"});
  EXPECT_TRUE(pair_device("AA:BB:CC:DD:EE:FF"));
  EXPECT_EQ(device_calls(), (std::vector<std::string>{"Pair", "CancelPairing", "Pair"}));
}

TEST_F(PairingTest, AFailureThatIsNoPairingStatusEndsAtOnce) {
  script({"org.freedesktop.DBus.Error.AccessDenied"});
  auto paired = pair_device("AA:BB:CC:DD:EE:FF");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), TransportError::transport("scripted failure (org.freedesktop.DBus.Error.AccessDenied)"));
  EXPECT_EQ(device_calls(), (std::vector<std::string>{"Pair"}));
}

TEST_F(PairingTest, UnknownDevicesAndBadAddresses) {
  auto unknown = pair_device("99:99:99:99:99:99");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), TransportError::connect_failed("no Bluetooth device 99:99:99:99:99:99"));
  auto bad = pair_device("xyz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TransportError::connect_failed("bad device address: xyz"));
}

TEST_F(PairingTest, TheAgentGivesThePinOnlyToBluetoothdForTheDeviceBeingPaired) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"RequestPinCode", kTarget}, {"RequestPasskey", kTarget}, {"RequestAuthorization", kTarget},
      {"RequestPinCode", kOther}, {"foreign:RequestPinCode", kTarget}};
  script({""}, requests);
  EXPECT_TRUE(pair_device("AA:BB:CC:DD:EE:FF"));
  EXPECT_EQ(pair_log(), (std::vector<std::string>{"NoInputNoOutput RequestPinCode=7391 RequestPasskey=7391 "
                                                  "RequestAuthorization=None RequestPinCode!org.bluez.Error.Rejected "
                                                  "foreign:RequestPinCode!org.bluez.Error.Rejected"}));

  // A changed setting is read at the next pairing; a PIN that is no passkey is refused as one.
  for (const auto& [pin, passkey] : {std::pair<std::string, std::string>{"0042", "=42"}, {"ab12", "!org.bluez.Error.Rejected"}}) {
    SetUp();
    tamri::test::write_file(dir / "roaming/settings.json", R"({"crashLogging": false, "pairingPin": ")" + pin + "\"}");
    script({""}, requests);
    EXPECT_TRUE(pair_device("AA:BB:CC:DD:EE:FF"));
    EXPECT_EQ(pair_log(), (std::vector<std::string>{"NoInputNoOutput RequestPinCode=" + pin + " RequestPasskey" + passkey +
                                                    " RequestAuthorization=None RequestPinCode!org.bluez.Error.Rejected"
                                                    " foreign:RequestPinCode!org.bluez.Error.Rejected"}));
  }
}

}  // namespace
}  // namespace tamri::transport
