// The fake bluetoothd: dbus-daemon and python3-dbusmock as child processes.
#include "bluez_mock.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace tamri::test {

// The steps depend on each other: the bus must listen before the mock can join it, and the mock
// must own its name before ready() may say so. A step that fails reports a test failure and
// returns with ready_ still false. The object is then fully constructed all the same, so the
// destructor runs and cleans up.
BluezMock::BluezMock() {
  const std::string socket = (dir_ / "system_bus_socket").string();
  address_ = "unix:path=" + socket;
  ChildOptions quiet;
  quiet.out = quiet.err = ChildOptions::kNull;
  // With --nofork the daemon stays the very process started here, so stopping the child stops the
  // bus.
  daemon_ = ChildProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, quiet);
  if (!daemon_) {
    ADD_FAILURE() << "cannot start dbus-daemon";
    return;
  }
  using namespace std::chrono_literals;
  (void)test::eventually([&] { return std::filesystem::exists(socket); }, 20s, 10ms);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  // Debian's own python3, which has the dbusmock package.
  ChildOptions on_the_bus;
  // The --system option makes dbusmock join the system bus, and this variable redirects that to
  // the private one. Without it the mock would look for the machine's own bus.
  on_the_bus.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address_};
  on_the_bus.out = ChildOptions::kNull;
  mock_ = ChildProcess({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5"}, on_the_bus);
  if (!mock_) {
    ADD_FAILURE() << "cannot start the bluez5 mock";
    return;
  }
  GError* error = nullptr;
  // This is a connection of the mock's own and not GLib's shared one. The first flag performs the
  // client's side of the authentication, the second the Hello call that a message bus demands
  // before any other message.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    ADD_FAILURE() << "cannot reach the test bus: " << error->message;
    g_error_free(error);
    return;
  }
  // A started process does not yet own org.bluez, so the bus itself is asked every 10 ms, for up
  // to 20 scaled seconds.
  const auto give_up = std::chrono::steady_clock::now() + test::scaled(20s);
  while (std::chrono::steady_clock::now() < give_up) {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.bluez"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // g_variant_get writes a gboolean, which is an int; a C++ bool would be too small for it. A
    // failed call gives no reply, leaves this FALSE and counts as "not yet".
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    if (has) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the bluez5 mock did not come up";
}

// The order is the reverse of the start: the connection, the mock, then the bus both were using.
// After an early return from the constructor there may be no connection to close.
BluezMock::~BluezMock() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  mock_.stop();
  daemon_.stop();
}

// GDBus takes over a floating args value, so callers pass a fresh g_variant_new and do not release
// it; null means no arguments. A failure becomes a test failure only if the caller gave no
// error_text, and the answer is null either way. A call waits at most 10000 ms.
GVariant* BluezMock::call(const std::string& path, const std::string& interface, const std::string& method, GVariant* args,
                          std::string* error_text) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.bluez", path.c_str(), interface.c_str(), method.c_str(),
                                                args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    if (error_text)
      *error_text = error->message;
    else
      ADD_FAILURE() << method << " on " << path << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

namespace {
// "&s" lends a pointer into the reply, so the text is copied before the reply is released. A null
// reply, already reported by call(), turns into an empty string.
std::string first_string(GVariant* reply) {
  if (!reply) return {};
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::string out = text;
  g_variant_unref(reply);
  return out;
}
void drop(GVariant* reply) {
  if (reply) g_variant_unref(reply);
}
}  // namespace

void BluezMock::reset() { drop(call("/", "org.freedesktop.DBus.Mock", "Reset", nullptr)); }

std::string BluezMock::add_adapter(const std::string& name) {
  return first_string(call("/", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", name.c_str(), "test-host")));
}

std::string BluezMock::add_device(const std::string& adapter, const std::string& address, const std::string& name) {
  return first_string(call("/", "org.bluez.Mock", "AddDevice",
                           g_variant_new("(sss)", adapter.c_str(), address.c_str(), name.c_str())));
}

void BluezMock::mark_paired(const std::string& adapter, const std::string& address) {
  drop(call("/", "org.bluez.Mock", "PairDevice", g_variant_new("(ssi)", adapter.c_str(), address.c_str(), 0x240404)));
}

void BluezMock::mark_connected(const std::string& adapter, const std::string& address) {
  drop(call("/", "org.bluez.Mock", "ConnectDevice", g_variant_new("(ss)", adapter.c_str(), address.c_str())));
}

void BluezMock::set_property(const std::string& path, const std::string& interface, const std::string& name,
                             GVariant* value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  // The builder takes over a floating value, so callers hand in a new GVariant and keep no
  // reference. Passing the builder to g_variant_new below then ends and clears it, which leaves
  // nothing to free here.
  g_variant_builder_add(&changed, "{sv}", name.c_str(), value);
  drop(call(path, "org.freedesktop.DBus.Mock", "UpdateProperties", g_variant_new("(sa{sv})", interface.c_str(), &changed)));
}

void BluezMock::add_method(const std::string& path, const std::string& interface, const std::string& name,
                           const std::string& in_signature, const std::string& out_signature, const std::string& code) {
  drop(call(path, "org.freedesktop.DBus.Mock", "AddMethod",
            g_variant_new("(sssss)", interface.c_str(), name.c_str(), in_signature.c_str(), out_signature.c_str(),
                          code.c_str())));
}

std::vector<std::string> BluezMock::calls(const std::string& path) {
  std::vector<std::string> out;
  GVariant* reply = call(path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(tsav))", &iter);
  guint64 time = 0;
  const gchar* method = nullptr;
  GVariant* args = nullptr;
  // The name is only lent by the reply, but "@av" gives a new reference on each round, which has
  // to be released each time. The time is read because the format demands it, and is not kept.
  while (g_variant_iter_next(iter, "(t&s@av)", &time, &method, &args)) {
    // FALSE leaves out type annotations. The array prints with its own brackets, so a call without
    // arguments becomes "StartDiscovery[]".
    gchar* text = g_variant_print(args, FALSE);
    out.push_back(std::string(method) + text);
    g_free(text);
    g_variant_unref(args);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

}  // namespace tamri::test
