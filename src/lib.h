// The application assembled from its parts: the managed states, the command table,
// and the adapters that put them on the desktop shell's router, events and guard.
#pragma once

#include <memory>

#include "api/app.h"
#include "api/dispatcher.h"
#include "commands/connection.h"
#include "runtime/runtime.h"
#include "runtime/wait_queue.h"
#include "app_update/updater_plugin.h"
#include "shell/router.h"

namespace tamri {

// The page's own commands, handed to the command table.
class DispatcherRouter final : public shell::CommandRouter {
 public:
  explicit DispatcherRouter(api::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  bool dispatch(const std::string& name, shell::Payload payload, shell::ReplyHandle reply) override;

 private:
  api::Dispatcher& dispatcher_;
};

// Keeps the window open and the program running while a firmware update runs.
class UpgradeCloseGuard final : public shell::CloseGuard {
 public:
  explicit UpgradeCloseGuard(api::App& app) : app_(app) {}
  bool refuse_close() override;
  bool refuse_exit(std::optional<int> code) override;

 private:
  api::App& app_;
};

struct Application {
  std::shared_ptr<api::App> app;
  std::unique_ptr<api::Dispatcher> dispatcher;
  std::unique_ptr<DispatcherRouter> router;
  std::unique_ptr<UpgradeCloseGuard> guard;
  // The shell's "plugin:updater|..." commands.
  std::shared_ptr<app_update::UpdaterPlugin> updater;
};

// The managed states (each empty) and every command whose handler exists. `page_events`
// lives for the whole run (the shell's own emitter); coroutine commands and the
// self-updater's commands run on `executor`, their blocking work on its blocking pool and
// their waits on a server on its network pool; `bluetooth` is the PC's Bluetooth.
Application build_application(shell::EventEmitter& page_events, api::Spawn spawn, runtime::Executor executor,
                              std::shared_ptr<commands::BluetoothSide> bluetooth,
                              commands::ConnectionOptions options = {});

// Quitting, once the window has gone: a Bluetooth search still running is cut short,
// every call to the system bus and wait for the sound server ends, every HTTPS transfer
// ends, and every task and pool call ends, all while the application's state is still
// whole; the caller destroys it after. Calls that the runtime leaves behind (its
// blocking grace) are logged.
void shut_down(runtime::Runtime& runtime);

// The set-up hook's dongle steps, in order: the dongle service (degraded, never failing),
// the headset-busy probe, the service managed (as itself, as the close guard's gate and
// as the connection commands' dongle side), and the watcher spawned on `executor`.
void setup_dongles(api::App& app, runtime::Executor executor);

}  // namespace tamri
