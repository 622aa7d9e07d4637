/*
 * Blocks system sleep while a KeepAwake lives, by holding the descriptor logind returns for an
 * inhibitor lock. keep_awake_thread runs the blocking D-Bus calls on a thread of their own, which
 * then waits on the shared Stop. The KeepAwake destructor sets the flag, wakes the thread and
 * joins it after the descriptor is closed.
 */
#include "dongle/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <utility>

#include "logging/log.h"
#include "runtime/thread.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::power";
constexpr int kCallTimeoutMs = 5000;

// Takes ownership of the error, copying its message before freeing it.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void block_system_sleep(const std::shared_ptr<PowerRequest>& power, const std::shared_ptr<KeepAwake::Stop>& stop) {
  // After a failure the thread still waits for the stop, so shutdown runs the same way.
  if (!power->block_sleep()) TLOG_WARN("logind sleep inhibitor failed: sleep is not blocked");
  {
    std::unique_lock lock(stop->lock);
    // The predicate also catches a stop set before the wait began.
    stop->wake.wait(lock, [&] { return stop->stopped; });
  }
  power->allow_sleep();
}
}  // namespace

expected<void, std::string> LogindSleepInhibitor::block_sleep() {
  if (fd_ >= 0) return {};
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return unexpected(take_error(error));
  // A connection of its own: the bus is reached only for the call, never cached.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return unexpected(take_error(error));
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", "Tamri App", "dongle firmware update", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  // The lock belongs to the returned descriptor, so the connection can go.
  g_object_unref(bus);
  if (!reply) return unexpected(take_error(error));
  gint32 handle = -1;
  g_variant_get(reply, "(h)", &handle);
  g_variant_unref(reply);
  // The reply holds an index into the list, not a descriptor. The call returns a duplicate, which
  // stays open when the list is freed.
  int fd = fds ? g_unix_fd_list_get(fds, handle, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return unexpected(take_error(error));
  fd_ = fd;
  return {};
}

void LogindSleepInhibitor::allow_sleep() {
  // Closing the descriptor releases the lock; -1 makes a repeated call harmless.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

KeepAwake::~KeepAwake() {
  if (stop_) {
    {
      std::lock_guard lock(stop_->lock);
      stop_->stopped = true;
    }
    stop_->wake.notify_all();
  }
  // Not joinable when the thread failed to start.
  if (thread_.joinable()) thread_.join();
}

KeepAwake keep_awake_thread(std::shared_ptr<PowerRequest> power) {
  auto stop = std::make_shared<KeepAwake::Stop>();
  auto thread = runtime::start_thread("keep-awake", [power, stop] { block_system_sleep(power, stop); });
  if (!thread) {
    // The update goes on without blocking sleep.
    TLOG_WARN("keep-awake thread not started", logging::field("error", thread.error().message()));
    return KeepAwake(std::move(stop), runtime::Thread());
  }
  return KeepAwake(std::move(stop), std::move(*thread));
}

}  // namespace tamri::dongle
