// Small GDBus helpers for talking to bluetoothd: owned GLib values, a private system-bus
// connection, the object listing and property reads. Included only by .cpp files.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/expected.h"

namespace tamri::transport::bluez {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kAgentManagerInterface = "org.bluez.AgentManager1";

struct UnrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct UnrefVariant {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};
struct UnrefContext {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
// Closes the connection before the last reference goes.
struct CloseConnection {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

using VariantPtr = std::unique_ptr<GVariant, UnrefVariant>;
using ErrorPtr = std::unique_ptr<GError, FreeError>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, CloseConnection>;
using ContextPtr = std::unique_ptr<GMainContext, UnrefContext>;

// The D-Bus error name a peer sent, or "" for a local failure.
std::string error_name(const GError* error);
// "message (org.bluez.Error.Failed)"; a local failure names its GLib domain and code.
std::string error_text(const GError* error);

// Cancelled by end_bluez_calls() (transport/bluez_quit.h): every call below, and every
// call made with it, then fails at once with G_IO_ERROR_CANCELLED, except those made
// with `ends_at_quit` false.
GCancellable* quit_cancellable();

// A connection of our own to the system bus ($DBUS_SYSTEM_BUS_ADDRESS or the standard
// socket): GDBus's shared one would outlive a change of bus. Signals and exported objects
// of the connection are served by the calling thread's default main context.
tamri::expected<ConnectionPtr, std::string> connect_system_bus();

// One synchronous method call of bluetoothd; the reply tuple or the error. A call made
// with `ends_at_quit` false (a clean-up that bluetoothd is to see) is not cut short by
// end_bluez_calls(): its time-out alone bounds it.
tamri::expected<VariantPtr, ErrorPtr> call(GDBusConnection* connection, const std::string& path, const char* interface,
                                           const char* method, GVariant* args, const GVariantType* reply_type,
                                           std::chrono::milliseconds timeout, bool ends_at_quit = true);

// Every object bluetoothd lists: path (in byte order) -> interface -> its properties (a{sv}).
using Properties = VariantPtr;
using ManagedObjects = std::map<std::string, std::map<std::string, Properties>>;
tamri::expected<ManagedObjects, std::string> managed_objects(GDBusConnection* connection,
                                                             std::chrono::milliseconds timeout);

std::optional<bool> bool_property(GVariant* properties, const char* name);
std::optional<std::string> string_property(GVariant* properties, const char* name);

}  // namespace tamri::transport::bluez
