// Discovery through bluetoothd: the adapter, the paired headsets and an inquiry. The
// "[scan-debug]" lines go to standard error, never to the log.
#include "discovery/discovery.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/expected.h"
#include "api/device_helpers.h"
#include "core/debug_text.h"
#include "core/utf8.h"
#include "platform/main_thread.h"
#include "runtime/blocking.h"
#include "transport/bluetooth.h"
#include "transport/bluez_bus.h"

namespace tamri::discovery {

namespace bluez = transport::bluez;
using transport::BluezOptions;

namespace {

// On when TAMRI_SCAN_DEBUG is set to any valid UTF-8 text, the empty one included.
bool scan_debug() {
  const char* value = std::getenv("TAMRI_SCAN_DEBUG");
  if (!value) return false;
  const std::string_view text(value);
  return utf8_lossy(text) == text;
}

// Names come from the devices in range: shown escaped, as log records show outside text,
// so that none ends the line or drives the terminal.
void debug_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string out;
  append_log_escaped(out, line);
  out += '\n';
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

std::uint8_t adapter_state_now(const BluezOptions& options) {
  auto bus = bluez::connect_system_bus();
  if (!bus) return kNoAdapter;
  auto objects = bluez::managed_objects(bus->get(), options.call_timeout);
  if (!objects) return kNoAdapter;
  for (const auto& [path, interfaces] : *objects) {
    auto adapter = interfaces.find(bluez::kAdapterInterface);
    if (adapter == interfaces.end()) continue;
    return bluez::bool_property(adapter->second.get(), "Powered").value_or(false) ? kAdapterOn : kAdapterOff;
  }
  return kNoAdapter;
}

tamri::expected<std::vector<DiscoveredDevice>, std::string> paired_headsets_now(const BluezOptions& options) {
  const bool debug = scan_debug();
  auto bus = TAMRI_TRY(bluez::connect_system_bus());
  auto objects = TAMRI_TRY(bluez::managed_objects(bus.get(), options.call_timeout));
  std::map<std::uint64_t, DiscoveredDevice> found;
  for (const auto& [path, interfaces] : objects) {
    auto device = interfaces.find(bluez::kDeviceInterface);
    if (device == interfaces.end()) continue;
    GVariant* properties = device->second.get();
    if (!bluez::bool_property(properties, "Paired").value_or(false)) continue;
    const std::string name = bluez::string_property(properties, "Name").value_or("");
    if (!api::model_from_bt_name(name)) continue;
    auto address = transport::parse_device_address(bluez::string_property(properties, "Address").value_or(""));
    if (!address) continue;
    const bool connected = bluez::bool_property(properties, "Connected").value_or(false);
    const std::string id = device_id_from_address(*address);
    if (debug)
      debug_line(fmt::format("[scan-debug] paired '{}' addr={} le_connected={} classic_connected={}\n", name, id, connected,
                             connected));
    auto [it, added] = found.try_emplace(*address, DiscoveredDevice{id, name, true, connected, false});
    if (!added) {
      // The same headset under a second adapter: one entry, connected if either says so.
      it->second.name = name;
      it->second.connected = it->second.connected || connected;
    }
  }
  std::vector<DiscoveredDevice> out;
  for (auto& [address, entry] : found) out.push_back(std::move(entry));
  return out;
}

// ---- inquiry -------------------------------------------------------------------------

struct Inquiry {
  bool debug = false;
  std::string adapter_prefix;  // the adapter's path + "/"
  struct Known {
    std::string name;
    std::string address;
    bool paired = false;
  };
  std::map<std::string, Known> devices;  // by object path
  std::map<std::uint64_t, DiscoveredDevice> found;
  std::size_t reported = 0;
  bool window_over = false;

  void update(const std::string& path, GVariant* properties) {
    auto& known = devices[path];
    if (auto name = bluez::string_property(properties, "Name")) known.name = *name;
    if (auto address = bluez::string_property(properties, "Address")) known.address = *address;
    if (auto paired = bluez::bool_property(properties, "Paired")) known.paired = *paired;
  }

  // A device seen on the air during the window (added, or its signal strength changed).
  void seen(const std::string& path) {
    const auto& known = devices[path];
    if (known.paired) return;
    auto address = transport::parse_device_address(known.address);
    if (!address) return;
    ++reported;
    const std::string name(trim_unicode_whitespace(known.name));
    const std::string id = device_id_from_address(*address);
    if (debug) debug_line(fmt::format("  - name='{}' addr={}\n", name, id));
    if (!api::model_from_bt_name(name)) return;
    found.try_emplace(*address, DiscoveredDevice{id, name, false, false, false});
  }

  bool ours(const gchar* path) const { return std::string_view(path).starts_with(adapter_prefix); }
};

void on_interfaces_added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer user_data) {
  auto* inquiry = static_cast<Inquiry*>(user_data);
  if (inquiry->window_over || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) return;
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
  bluez::VariantPtr owned(interfaces);
  if (!inquiry->ours(path)) return;
  bluez::VariantPtr device(g_variant_lookup_value(interfaces, bluez::kDeviceInterface, G_VARIANT_TYPE("a{sv}")));
  if (!device) return;
  inquiry->update(path, device.get());
  inquiry->seen(path);
}

void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                           GVariant* parameters, gpointer user_data) {
  auto* inquiry = static_cast<Inquiry*>(user_data);
  if (inquiry->window_over || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const gchar* interface = nullptr;
  GVariant* changed = nullptr;
  g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
  bluez::VariantPtr owned(changed);
  if (std::string_view(interface) != bluez::kDeviceInterface || !inquiry->ours(path)) return;
  inquiry->update(path, changed);
  bluez::VariantPtr rssi(g_variant_lookup_value(changed, "RSSI", nullptr));
  if (rssi) inquiry->seen(path);
}

gboolean on_window_over(gpointer user_data) {
  static_cast<Inquiry*>(user_data)->window_over = true;
  return G_SOURCE_REMOVE;
}

// The inquiries in progress (each with the context its thread runs), for end_inquiries.
struct RunningInquiries {
  std::mutex mutex;
  std::vector<std::pair<Inquiry*, GMainContext*>> scans;
  bool ended = false;
} running_inquiries;

std::vector<DiscoveredDevice> run_inquiry(GMainContext* context, const BluezOptions& options, Inquiry& inquiry) {
  auto failed = [&](std::string_view call, const std::string& text) {
    if (inquiry.debug) debug_line(fmt::format("[scan-debug] {} -> {} (no devices discovered?)\n", call, text));
    return std::vector<DiscoveredDevice>{};
  };
  auto bus = bluez::connect_system_bus();
  if (!bus) return failed("connecting to the system bus", bus.error());
  GDBusConnection* connection = bus->get();
  // Subscribed before the listing, so that nothing added in between is missed; the
  // signals wait in this thread's context until the window runs it.
  const guint added = g_dbus_connection_signal_subscribe(connection, bluez::kService, "org.freedesktop.DBus.ObjectManager",
                                                         "InterfacesAdded", "/", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         on_interfaces_added, &inquiry, nullptr);
  const guint changed = g_dbus_connection_signal_subscribe(
      connection, bluez::kService, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
      bluez::kDeviceInterface, G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, &inquiry, nullptr);
  auto unsubscribe = [&] {
    g_dbus_connection_signal_unsubscribe(connection, added);
    g_dbus_connection_signal_unsubscribe(connection, changed);
    while (g_main_context_iteration(context, FALSE)) {
    }
  };

  auto objects = bluez::managed_objects(connection, options.call_timeout);
  if (!objects) {
    unsubscribe();
    return failed("org.freedesktop.DBus.ObjectManager.GetManagedObjects", objects.error());
  }
  std::string adapter;
  for (const auto& [path, interfaces] : *objects) {
    if (interfaces.contains(bluez::kAdapterInterface)) {
      adapter = path;
      break;
    }
  }
  if (adapter.empty()) {
    unsubscribe();
    return failed("org.bluez.Adapter1", "no Bluetooth adapter");
  }
  inquiry.adapter_prefix = adapter + "/";
  // Devices bluetoothd already knows count only when they show up during the window.
  for (const auto& [path, interfaces] : *objects) {
    auto device = interfaces.find(bluez::kDeviceInterface);
    if (device != interfaces.end() && inquiry.ours(path.c_str())) inquiry.update(path, device->second.get());
  }

  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("bredr"));
  auto set_filter = bluez::call(connection, adapter, bluez::kAdapterInterface, "SetDiscoveryFilter",
                                g_variant_new("(a{sv})", &filter), nullptr, options.call_timeout);
  if (!set_filter) {
    unsubscribe();
    return failed("org.bluez.Adapter1.SetDiscoveryFilter", bluez::error_text(set_filter.error().get()));
  }
  auto start = bluez::call(connection, adapter, bluez::kAdapterInterface, "StartDiscovery", nullptr, nullptr,
                           options.call_timeout);
  if (!start) {
    unsubscribe();
    return failed("org.bluez.Adapter1.StartDiscovery", bluez::error_text(start.error().get()));
  }

  GSource* timer = g_timeout_source_new(static_cast<guint>(options.inquiry_window.count()));
  g_source_set_callback(timer, on_window_over, &inquiry, nullptr);
  g_source_attach(timer, context);
  while (!inquiry.window_over) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);

  // Also when the program quits: the adapter is not left searching.
  (void)bluez::call(connection, adapter, bluez::kAdapterInterface, "StopDiscovery", nullptr, nullptr,
                    options.call_timeout, false);
  unsubscribe();
  if (inquiry.debug) debug_line(fmt::format("[scan-debug] inquiry reported {} device(s)\n", inquiry.reported));
  std::vector<DiscoveredDevice> out;
  for (auto& [address, entry] : inquiry.found) out.push_back(std::move(entry));
  return out;
}

}  // namespace

boost::asio::awaitable<std::uint8_t> bluetooth_adapter_state(BluezOptions options) {
  co_return co_await runtime::run_blocking([options] { return adapter_state_now(options); });
}

boost::asio::awaitable<tamri::expected<std::vector<DiscoveredDevice>, std::string>> list_paired_headsets(
    BluezOptions options) {
  co_return co_await runtime::run_blocking([options] { return paired_headsets_now(options); });
}

std::vector<DiscoveredDevice> inquiry_scan(const BluezOptions& options) {
  Inquiry inquiry;
  inquiry.debug = scan_debug();
  // Signals are served on a context of this thread's own, never the window's.
  bluez::ContextPtr context(g_main_context_new());
  {
    std::lock_guard lock(running_inquiries.mutex);
    if (running_inquiries.ended) return {};
    running_inquiries.scans.emplace_back(&inquiry, context.get());
  }
  g_main_context_push_thread_default(context.get());
  auto out = run_inquiry(context.get(), options, inquiry);
  {
    // Off the list before the context goes: an end asked for once the window is over
    // has nothing left to shorten, and its call goes unrun with the context.
    std::lock_guard lock(running_inquiries.mutex);
    std::erase(running_inquiries.scans, std::pair{&inquiry, context.get()});
  }
  g_main_context_pop_thread_default(context.get());
  return out;
}

void end_inquiries() {
  std::lock_guard lock(running_inquiries.mutex);
  running_inquiries.ended = true;
  // Runs on the scan's own thread, as the window's timer does: queued, never in place on
  // this thread (which could take the scan's context between two of its iterations).
  for (const auto& scan : running_inquiries.scans)
    platform::queue_to_context(scan.second, [inquiry = scan.first] { (void)on_window_over(inquiry); });
}

}  // namespace tamri::discovery
