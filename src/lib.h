// The application assembled from its parts: the managed states, the command table,
// and the adapters that put them on the desktop shell's router, events and guard.
#pragma once

#include <memory>

#include "api/app.h"
#include "api/dispatcher.h"
#include "app_update/updater_plugin.h"
#include "shell/router.h"

namespace tamri {

// Sends the program's events through the shell to the page.
class PageEventEmitter final : public api::EventEmitter {
 public:
  explicit PageEventEmitter(shell::EventEmitter& page) : page_(page) {}
  expected<void, std::string> emit(std::string_view event, const json::OrderedValue& payload) override;

 private:
  shell::EventEmitter& page_;
};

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

// The managed states (each empty) and every command whose handler exists.
Application build_application(shell::EventEmitter& page_events, api::Spawn spawn);

}  // namespace tamri
