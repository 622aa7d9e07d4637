// GDBus helpers for bluetoothd.
#include "transport/bluez_bus.h"
#include "transport/bluez_quit.h"

#include <fmt/format.h>

namespace tamri::transport::bluez {

// Wraps the GDBus calls that talk to bluetoothd, turning GLib's raw pointers into owning ones and
// its errors into text or an owned GError. A caller opens a connection, passes it to `call` or
// `managed_objects`, and reads the listed properties with the two lookup helpers. Connecting, and
// calls made with the default `ends_at_quit`, share one process-wide cancellable, so a single
// cancel ends them from another thread.
std::string error_name(const GError* error) {
  if (!error || !g_dbus_error_is_remote_error(error)) return {};
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// Stripping edits the message in place, so it is done on a copy and the caller's error stays
// intact. The name is read from the original, since the strip removes it:
// "GDBus.Error:org.bluez.Error.Failed: Busy" becomes "Busy (org.bluez.Error.Failed)".
std::string error_text(const GError* error) {
  if (!error) return "unknown error";
  if (g_dbus_error_is_remote_error(error)) {
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string out = fmt::format("{} ({})", copy->message, error_name(error));
    g_error_free(copy);
    return out;
  }
  return fmt::format("{} ({} {})", error->message, g_quark_to_string(error->domain), error->code);
}

GCancellable* quit_cancellable() {
  // Never freed: a call may still hold it while the program's statics go.
  static GCancellable* const cancellable = g_cancellable_new();
  return cancellable;
}

tamri::expected<ConnectionPtr, std::string> connect_system_bus() {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  if (!address) return tamri::unexpected(error_text(ErrorPtr(raw).get()));
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, quit_cancellable(), &raw);
  g_free(address);
  if (!connection) return tamri::unexpected(error_text(ErrorPtr(raw).get()));
  // With exit-on-close set, GDBus would end the whole process when the bus goes away; unset, later
  // calls simply fail.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return ConnectionPtr(connection);
}

// A floating `args`, as g_variant_new returns it, is consumed by the call, so callers do not free
// it. With a `reply_type` given, a reply of another type comes back as an error, so callers can
// unpack the tuple without checking it.
tamri::expected<VariantPtr, ErrorPtr> call(GDBusConnection* connection, const std::string& path, const char* interface,
                                           const char* method, GVariant* args, const GVariantType* reply_type,
                                           std::chrono::milliseconds timeout, bool ends_at_quit) {
  GError* raw = nullptr;
  // NO_AUTO_START makes the call fail when bluetoothd is not running, rather than have the bus
  // start it.
  GVariant* reply = g_dbus_connection_call_sync(connection, kService, path.c_str(), interface, method, args, reply_type,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()),
                                                ends_at_quit ? quit_cancellable() : nullptr, &raw);
  if (!reply) return tamri::unexpected(ErrorPtr(raw));
  return VariantPtr(reply);
}

tamri::expected<ManagedObjects, std::string> managed_objects(GDBusConnection* connection,
                                                             std::chrono::milliseconds timeout) {
  auto reply = call(connection, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                    G_VARIANT_TYPE("(a{oa{sa{sv}}})"), timeout);
  if (!reply) return tamri::unexpected(error_text(reply.error().get()));
  ManagedObjects out;
  GVariantIter* objects = nullptr;
  g_variant_get(reply->get(), "(a{oa{sa{sv}}})", &objects);
  const gchar* path = nullptr;
  GVariantIter* interfaces = nullptr;
  // `path` and `name` are borrowed from the reply and copied as map keys. Each round hands over a
  // new `interfaces` iterator to free, and "@a{sv}" a new reference that VariantPtr takes, so the
  // result outlives the reply.
  while (g_variant_iter_next(objects, "{&oa{sa{sv}}}", &path, &interfaces)) {
    auto& entry = out[path];
    const gchar* name = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(interfaces, "{&s@a{sv}}", &name, &properties)) entry[name] = VariantPtr(properties);
    g_variant_iter_free(interfaces);
  }
  g_variant_iter_free(objects);
  return out;
}

// None when the dictionary is null, the key is missing or its value is not a boolean. GLib writes
// a gboolean, which is int-sized, so a C++ bool cannot receive it.
std::optional<bool> bool_property(GVariant* properties, const char* name) {
  gboolean value = FALSE;
  if (!properties || !g_variant_lookup(properties, name, "b", &value)) return std::nullopt;
  return value != FALSE;
}

// "&s" borrows the text from `properties`; the copy stays valid after the dictionary is released.
std::optional<std::string> string_property(GVariant* properties, const char* name) {
  const gchar* value = nullptr;
  if (!properties || !g_variant_lookup(properties, name, "&s", &value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tamri::transport::bluez

namespace tamri::transport {

void end_bluez_calls() { g_cancellable_cancel(bluez::quit_cancellable()); }

}  // namespace tamri::transport
