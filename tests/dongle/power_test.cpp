// The keep-awake guard against logind's mock on a private system bus, and without a bus.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dongle/power.h"
#include "support/capture_sink.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scratch.h"

namespace tamri::dongle {
namespace {

using namespace std::chrono_literals;

// A private message bus with python3-dbusmock's logind template on it, named the
// system bus for this process.
class LogindMock {
 public:
  // Brings up the bus first and the mock second. A bus that fails to come up ends the constructor
  // early with address_ still empty, which is how ready() learns of it.
  LogindMock() {
    const std::string socket = (dir_ / "system_bus_socket").string();
    test::ChildOptions quiet;
    quiet.out = test::ChildOptions::kNull;
    bus_ = test::ChildProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
                              quiet);
    // The daemon creates its socket some time after it is spawned. Without this wait the mock
    // could start before there is a bus to join.
    if (!bus_ || !test::eventually([&] { return std::filesystem::exists(socket); }, 20s, 10ms)) return;
    address_ = "unix:path=" + socket;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // With --system the mock looks for the system bus, so the variable above has to be set first.
    // Nothing here waits for logind to answer; the tests poll inhibitors() for that.
    mock_ = test::ChildProcess({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind", "--system"});
  }
  ~LogindMock() {
    // The mock is a client of the bus, so it stops first.
    mock_.stop();
    bus_.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // The inhibitors logind holds as "what/who/why/mode", or none when it cannot be asked.
  std::optional<std::vector<std::string>> inhibitors() const {
    GError* error = nullptr;
    // Opens a private connection by address, as GLib's shared system bus connection is kept for
    // the whole process. The message bus flag makes GLib register with the daemon, which a client
    // must do before it calls anyone.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                  "org.freedesktop.login1.Manager", "ListInhibitors", nullptr,
                                                  G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                                  nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      g_clear_error(&error);
      return std::nullopt;
    }
    std::vector<std::string> out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    // The & in the format lends pointers into reply, so the strings are copied into out before
    // reply is released. One entry becomes, for example, "sleep/Tamri App/dongle firmware
    // update/block"; uid and pid are read to match the tuple and then dropped.
    while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
      out.push_back(std::string(what) + "/" + who + "/" + why + "/" + mode);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  bool ready() const { return !address_.empty() && mock_; }

 private:
  test::ScratchDir dir_;
  test::ChildProcess bus_;
  test::ChildProcess mock_;
  std::string address_;
};

// Each look at the logind mock is a bus call.
constexpr auto kBusWait = 5s;
constexpr auto kBusLook = 10ms;
using tamri::test::eventually;

TEST(KeepAwake, HoldsOneSleepBlockWhileTheGuardLives) {
  test::ScopedCapture logs;
  LogindMock logind;
  ASSERT_TRUE(logind.ready());
  // An empty list already counts as an answer here; only a failed call gives nullopt.
  ASSERT_TRUE(eventually([&] { return logind.inhibitors().has_value(); }, kBusWait, kBusLook))
      << "the logind mock did not start";
  {
    auto guard = keep_awake_thread();
    ASSERT_TRUE(
        eventually([&] { return logind.inhibitors() && logind.inhibitors()->size() == 1; }, kBusWait, kBusLook));
    EXPECT_EQ(logind.inhibitors()->front(), "sleep/Tamri App/dongle firmware update/block");
  }
  // A failed call does not pass for a released block: the list has to arrive and be empty.
  EXPECT_TRUE(
      eventually([&] { return logind.inhibitors() && logind.inhibitors()->empty(); }, kBusWait, kBusLook));
  EXPECT_TRUE(logs.records().empty());
}

TEST(KeepAwake, WithoutABusOneWarningAndAPromptDrop) {
  test::ScopedCapture logs;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tamri-test-bus", 1);
  const auto started = std::chrono::steady_clock::now();
  {
    // Waiting for the warning inside the scope puts the drop after the failed attempt, and the
    // time limit below covers both.
    auto guard = keep_awake_thread();
    ASSERT_TRUE(eventually([&] { return !logs.records().empty(); }, kBusWait, kBusLook));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(3s));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Counted after the drop, so a second message from the release would fail the test too.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "logind sleep inhibitor failed: sleep is not blocked");
  EXPECT_EQ(logs.records()[0].target, "tamri_app_lib::dongle::power");
}

// A request that never answers: the guard still ends its thread when dropped.
class Refusing final : public PowerRequest {
 public:
  expected<void, std::string> block_sleep() override { return unexpected(std::string("refused")); }
  // A plain int is enough because the test reads it after the guard is gone.
  void allow_sleep() override { ++released; }
  int released = 0;
};

// The guard is dropped as soon as it is made. Even so, the refusal has to be logged once and
// allow_sleep() called once, although no block was ever granted.
TEST(KeepAwake, RefusedRequestStillEndsTheThread) {
  test::ScopedCapture logs;
  auto power = std::make_shared<Refusing>();
  { auto guard = keep_awake_thread(power); }
  EXPECT_EQ(power->released, 1);
  EXPECT_EQ(logs.records().size(), 1u);
}

}  // namespace
}  // namespace tamri::dongle
