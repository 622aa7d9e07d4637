// Pairing against the fake bluetoothd, whose Pair() asks the caller's agent what a
// headset would ask and then fails as each attempt's script says.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bluez_mock.h"
#include "platform/folders.h"
#include "settings/settings.h"
#include "support/scratch.h"
#include "support/time_scale.h"
#include "transport/bluez_quit.h"
#include "transport/pairing.h"
#include "transport/transport_error.h"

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
    settings::settings_store().init(folders);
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

  // A pairing on a thread of its own; its outcome's text, or nothing when it has not ended
  // within `limit` (scaled). The thread is joined once the pairing has ended; one that
  // never ends is left to the child's end (end_child(), which runs no destructors).
  std::optional<std::string> pair_within(std::chrono::milliseconds limit, const BluezOptions& options) {
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto done = outcome->get_future();
    pairing = std::thread([outcome, options] {
      auto paired = pair_device("AA:BB:CC:DD:EE:FF", options);
      outcome->set_value(paired ? "paired" : transport_error_text(paired.error()));
    });
    started = std::chrono::steady_clock::now();
    if (!wait_for_start()) return std::string("the pairing never reached its peer");
    end_bluez_calls();
    if (done.wait_for(::tamri::test::scaled(limit)) != std::future_status::ready) return std::nullopt;
    pairing.join();
    return done.get();
  }

  // The end of a quitting test's child, which calls it cannot wait for may still use: no
  // destructor runs, so its fake bluetoothd and its scratch folder go first.
  [[noreturn]] void end_child() {
    delete mock;
    mock = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    std::_Exit(0);
  }

  // Set by each quitting test: true once the pairing's peer has been reached.
  static inline std::function<bool()> wait_for_start;
  static inline std::chrono::steady_clock::time_point started;
  static inline tamri::test::BluezMock* mock = nullptr;
  std::thread pairing;  // pair_within()'s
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

// Quitting cuts short a pairing whose headset never answers: Pair() would be waited for
// up to its time-out (a minute, up to four times). The end is for good, so it runs in a
// child, which ends without destructors (its fake bluetoothd, blocked in Pair(), goes first).
TEST_F(PairingTest, QuittingEndsAPairingWaitingForItsHeadset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Run in the child only.
  auto child = [&] {
    const auto called = dir / "pair-called";
    mock->add_method(kTarget, "org.bluez.Device1", "Pair", "", "",
                     fmt::format("open('{}', 'w').close()\nimport time\ntime.sleep(3600)", called.string()));
    wait_for_start = [&] {
      while (!std::filesystem::exists(called)) {
        if (std::chrono::steady_clock::now() - started > ::tamri::test::scaled(std::chrono::seconds(30))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return true;
    };
    BluezOptions options;
    options.pair_timeout = std::chrono::hours(1);
    auto outcome = pair_within(std::chrono::seconds(5), options);
    std::fprintf(stderr, "outcome=%s\n", outcome.value_or("still waiting").c_str());
    end_child();
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "outcome=transport error: Operation was cancelled");
}

// Quitting cuts short a connection to a system bus that takes it but never answers its
// handshake (a bus daemon that hangs): GDBus waits for that answer without a time-out.
TEST_F(PairingTest, QuittingEndsAConnectionToABusThatNeverAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Run in the child only.
  auto child = [&] {
    const auto path = (dir / "silent-bus").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool listening = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(listener, 4) == 0;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    // Started once the handshake's first line has come: the client then waits for the
    // bus's answer, which never comes.
    wait_for_start = [&] {
      std::string seen;
      int client = -1;
      while (listening && seen.find("AUTH") == std::string::npos) {
        const auto left = ::tamri::test::scaled(std::chrono::seconds(30)) - (std::chrono::steady_clock::now() - started);
        if (left <= std::chrono::milliseconds::zero()) return false;
        pollfd ready{client < 0 ? listener : client, POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) continue;
        if (client < 0) {
          client = ::accept(listener, nullptr, nullptr);
          continue;
        }
        char bytes[256];
        const ssize_t n = ::read(client, bytes, sizeof bytes);
        if (n <= 0) return false;
        seen.append(bytes, static_cast<std::size_t>(n));
      }
      return listening;
    };
    auto outcome = pair_within(std::chrono::seconds(5), {});
    std::fprintf(stderr, "outcome=%s\n", outcome.value_or("still waiting").c_str());
    end_child();
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "outcome=transport error: Operation was cancelled");
}

}  // namespace
}  // namespace tamri::transport
