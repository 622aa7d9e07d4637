// Pairing through bluetoothd: up to four Device1.Pair() attempts, each with an agent of
// our own registered on the calling connection for that attempt only.
#include "transport/pairing.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "settings/settings.h"
#include "transport/bluetooth.h"
#include "transport/bluez_bus.h"

namespace tamri::transport {

namespace {

// Looks the device up in bluetoothd's object listing by address, succeeds at once if it is already
// paired, and otherwise asks for pairing in up to four rounds. All of it runs on the calling
// thread, with one private connection and one private GLib context, which is made the thread's
// default before connecting. Agent requests and the answer to Pair() are therefore delivered only
// while pair_attempt iterates that context, and need no locks. The AgentTarget is filled before
// the first round and read by the agent callback for as long as the agent object is exported.
constexpr const char* kAgentXml = R"(<node>
  <interface name="org.bluez.Agent1">
    <method name="Release"/>
    <method name="RequestPinCode"><arg type="o" direction="in"/><arg type="s" direction="out"/></method>
    <method name="DisplayPinCode"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="RequestPasskey"><arg type="o" direction="in"/><arg type="u" direction="out"/></method>
    <method name="DisplayPasskey"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="q" direction="in"/></method>
    <method name="RequestConfirmation"><arg type="o" direction="in"/><arg type="u" direction="in"/></method>
    <method name="RequestAuthorization"><arg type="o" direction="in"/></method>
    <method name="AuthorizeService"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Cancel"/>
  </interface>
</node>)";

// Parsed on first use and kept for the life of the process; the returned pointer is borrowed from
// the node and must not be freed.
GDBusInterfaceInfo* agent_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kAgentXml, nullptr);
  return node->interfaces[0];
}

// What the agent answers with, for the one device being paired.
struct AgentTarget {
  std::string device_path;
  std::string bluez_owner;  // the unique bus name of bluetoothd
  std::string pin;
};

// Answering consumes the invocation, so each path through on_agent_call answers exactly once and
// returns.
void reject(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Rejected", "Rejected");
}

// The PIN as a passkey: only 1 to 6 decimal digits make one.
std::optional<guint32> pin_as_passkey(const std::string& pin) {
  // Six digits are the most a Bluetooth passkey has, and the limit also keeps the sum below from
  // overflowing. Leading zeros vanish: "0042" gives 42, while "12a4" gives none.
  if (pin.empty() || pin.size() > 6) return std::nullopt;
  guint32 value = 0;
  for (char c : pin) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<guint32>(c - '0');
  }
  return value;
}

void on_agent_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  // This is the target given at registration. It belongs to pair_on_context and outlives the
  // exported object, which pair_attempt withdraws before it returns.
  const auto* target = static_cast<const AgentTarget*>(user_data);
  // Anyone on the system bus can call this object; only bluetoothd is answered.
  if (!sender || target->bluez_owner != sender) return reject(invocation);
  const std::string_view name(method);
  // These two carry no arguments, so they must be dealt with before argument 0 is read. Cancel has
  // nothing to stop, because each request is answered immediately.
  if (name == "Release" || name == "Cancel") return g_dbus_method_invocation_return_value(invocation, nullptr);
  const gchar* device = nullptr;
  // The remaining methods all have the device path as their first argument. The string is borrowed
  // from `parameters`.
  g_variant_get_child(parameters, 0, "&o", &device);
  // A request about some other device is refused, so the PIN is given out only for the device
  // being paired.
  if (!device || target->device_path != device) return reject(invocation);
  if (name == "RequestPinCode")
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", target->pin.c_str()));
  // A PIN that is not a number of up to six digits can still answer RequestPinCode, but here it
  // leads to a rejection.
  if (name == "RequestPasskey") {
    auto passkey = pin_as_passkey(target->pin);
    if (!passkey) return reject(invocation);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", *passkey));
  }
  // Confirmations, authorisations and displayed codes are accepted as they come.
  return g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The interface declares no properties, so the get and set handlers stay null.
const GDBusInterfaceVTable kAgentVTable = {on_agent_call, nullptr, nullptr, {}};

// The status number of a pairing failure bluetoothd reports.
int pairing_status(std::string_view error) {
  // Names are compared whole. Only 3 steers the retry loop, where it counts as success; the other
  // numbers just reach the final error text.
  static constexpr std::pair<std::string_view, int> statuses[] = {
      {"org.bluez.Error.AlreadyExists", 3},           {"org.bluez.Error.AuthenticationFailed", 9},
      {"org.bluez.Error.AuthenticationTimeout", 7},   {"org.bluez.Error.AuthenticationCanceled", 14},
      {"org.bluez.Error.AuthenticationRejected", 17}, {"org.bluez.Error.ConnectionAttemptFailed", 4},
      {"org.bluez.Error.InProgress", 15},
  };
  for (const auto& [name, status] : statuses)
    if (error == name) return status;
  return 19;
}

// Lives on pair_attempt's stack while GDBus holds a pointer to it, so that function must not
// return before `done` is set.
struct PendingCall {
  GDBusConnection* connection = nullptr;
  bool done = false;
  bluez::ErrorPtr error;
};

// The finish call yields either a reply or an error. Pair() returns no values, so the reply is
// dropped, and an empty `error` is what marks success.
void on_pair_done(GObject*, GAsyncResult* result, gpointer user_data) {
  auto* pending = static_cast<PendingCall*>(user_data);
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(pending->connection, result, &raw);
  if (reply) g_variant_unref(reply);
  pending->error.reset(raw);
  pending->done = true;
}

// One Pair() call with the agent registered around it; the agent's requests are served
// by this thread's context while the call runs. The value is Pair()'s error (none on
// success); failing to set the agent up is Transport.
tamri::expected<bluez::ErrorPtr, TransportError> pair_attempt(GMainContext* context, GDBusConnection* connection,
                                                    AgentTarget& target, int attempt, const BluezOptions& options) {
  const std::string agent_path = fmt::format("/com/tamri/desktop/pairing_agent_{}", attempt);
  // The first two rounds announce an agent that can neither show nor enter anything; rounds 3 and
  // 4 announce one that can, which opens the pairing methods that use a code.
  const char* capability = attempt <= 2 ? "NoInputNoOutput" : "KeyboardDisplay";
  GError* raw = nullptr;
  // The object is exported before RegisterAgent names it, so a request from bluetoothd finds it in
  // place.
  const guint object =
      g_dbus_connection_register_object(connection, agent_path.c_str(), agent_interface(), &kAgentVTable, &target, nullptr, &raw);
  if (object == 0) return tamri::unexpected(TransportError::transport(bluez::error_text(bluez::ErrorPtr(raw).get())));
  auto registered = bluez::call(connection, "/org/bluez", bluez::kAgentManagerInterface, "RegisterAgent",
                                g_variant_new("(os)", agent_path.c_str(), capability), nullptr, options.call_timeout);
  if (!registered) {
    // The exported object holds a pointer to `target`, so it is withdrawn on this path too.
    g_dbus_connection_unregister_object(connection, object);
    return tamri::unexpected(TransportError::transport(bluez::error_text(registered.error().get())));
  }
  PendingCall pending{connection, false, nullptr};
  // Asynchronous because bluetoothd calls the agent back before it answers Pair(). A synchronous
  // call would block this thread, and those requests would go unserved. A reply, the time-out or
  // the quit cancellable completes the call, so the loop below ends.
  g_dbus_connection_call(connection, bluez::kService, target.device_path.c_str(), bluez::kDeviceInterface, "Pair", nullptr,
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(options.pair_timeout.count()),
                         bluez::quit_cancellable(), on_pair_done, &pending);
  while (!pending.done) g_main_context_iteration(context, TRUE);
  (void)bluez::call(connection, "/org/bluez", bluez::kAgentManagerInterface, "UnregisterAgent",
                    g_variant_new("(o)", agent_path.c_str()), nullptr, options.call_timeout);
  g_dbus_connection_unregister_object(connection, object);
  // The move must be explicit: `error` is a member of a local, which is not moved implicitly on
  // return.
  return std::move(pending.error);
}

tamri::expected<void, TransportError> pair_on_context(GMainContext* context, BtAddress address,
                                                      const BluezOptions& options) {
  // The connection is closed when this function returns, while the caller's context is still the
  // thread's default.
  auto bus = bluez::connect_system_bus();
  if (!bus) return tamri::unexpected(TransportError::transport(bus.error()));
  GDBusConnection* connection = bus->get();
  auto objects = bluez::managed_objects(connection, options.call_timeout);
  if (!objects) return tamri::unexpected(TransportError::transport(objects.error()));

  AgentTarget target;
  bool paired = false;
  for (const auto& [path, interfaces] : *objects) {
    auto device = interfaces.find(bluez::kDeviceInterface);
    if (device == interfaces.end()) continue;
    // A missing address becomes "", which the parser refuses, so the object is skipped. Comparing
    // numbers makes letter case and separators irrelevant.
    auto known = parse_device_address(bluez::string_property(device->second.get(), "Address").value_or(""));
    if (!known || *known != address) continue;
    target.device_path = path;
    // A missing property counts as not paired. The search stops at the first match in path order,
    // so the same device under hci0 is taken before the one under hci1.
    paired = bluez::bool_property(device->second.get(), "Paired").value_or(false);
    break;
  }
  // Nothing here starts a discovery, so the device must already be known to bluetoothd.
  if (target.device_path.empty())
    return tamri::unexpected(TransportError::connect_failed("no Bluetooth device " + format_bt_address(address)));
  if (paired) return {};

  GError* raw = nullptr;
  // Messages arrive with the sender's unique name, such as ":1.5", not "org.bluez"; the agent
  // needs that name to recognise bluetoothd.
  GVariant* owner = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", bluez::kService),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(options.call_timeout.count()),
                                                bluez::quit_cancellable(), &raw);
  if (!owner) return tamri::unexpected(TransportError::transport(bluez::error_text(bluez::ErrorPtr(raw).get())));
  const gchar* owner_name = nullptr;
  g_variant_get(owner, "(&s)", &owner_name);
  // Copied before the unref below, which frees the text it points into.
  target.bluez_owner = owner_name;
  g_variant_unref(owner);
  target.pin = settings::pairing_pin();

  int last_status = 0;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (attempt > 1) {
      // Clears a half-made pairing; the device object stays for the next attempt.
      (void)bluez::call(connection, target.device_path, bluez::kDeviceInterface, "CancelPairing", nullptr, nullptr,
                        options.call_timeout);
    }
    // Failing to set the agent up returns from here at once, without using the remaining rounds.
    auto outcome = TAMRI_TRY(pair_attempt(context, connection, target, attempt, options));
    if (!outcome) return {};
    const std::string name = bluez::error_name(outcome.get());
    // Only errors in bluetoothd's own namespace lead to another round. A local failure, such as
    // the time-out or the cancel at quit, has an empty name and ends the pairing. Four rounds of
    // AuthenticationFailed, by contrast, end with "last status 9".
    if (!name.starts_with("org.bluez.Error."))
      return tamri::unexpected(TransportError::transport(bluez::error_text(outcome.get())));
    last_status = pairing_status(name);
    if (last_status == 3) return {};  // already paired
  }
  return tamri::unexpected(
      TransportError::connect_failed(fmt::format("pairing failed after all strategies (last status {})", last_status)));
}

}  // namespace

// Blocks the calling thread until pairing has ended, which can take several minutes when each
// round runs long.
tamri::expected<void, TransportError> pair_device(std::string_view device_id, const BluezOptions& options) {
  auto address = TAMRI_TRY(parse_device_address(device_id));
  // The agent is served on a context of this thread's own, never the window's.
  bluez::ContextPtr context(g_main_context_new());
  // Must come before connecting: GDBus delivers an exported object's calls and asynchronous
  // results to the context that is the thread's default when they are set up.
  g_main_context_push_thread_default(context.get());
  auto outcome = pair_on_context(context.get(), address, options);
  // Every return of pair_on_context passes through here, so push and pop stay matched; the context
  // itself is released afterwards.
  g_main_context_pop_thread_default(context.get());
  return outcome;
}

}  // namespace tamri::transport
