// The shell's updater commands on the stable feed: "plugin:updater|check", "download",
// "install" and "download_and_install". The check keeps the release it found; the
// download keeps the verified file until an install puts it in place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "api/events.h"
#include "app_update/updater.h"
#include "json/json.h"
#include "shell/router.h"

namespace tamri::app_update {

class UpdaterPlugin : public std::enable_shared_from_this<UpdaterPlugin> {
 public:
  // `builder` makes the configured updater's builder; `spawn` runs network and file
  // work away from the calling (main) thread. Held by a shared pointer: running work
  // keeps it alive.
  UpdaterPlugin(std::function<UpdaterBuilder()> builder, std::shared_ptr<api::EventEmitter> events,
                std::function<void(std::function<void()>)> spawn)
      : builder_(std::move(builder)), events_(std::move(events)), spawn_(std::move(spawn)) {}

  // False for a command the updater does not have.
  bool run(std::string_view command, const shell::Payload& payload, const shell::ReplyHandle& reply);

 private:
  void check(const shell::ReplyHandle& reply);
  void download(const shell::ReplyHandle& reply, bool and_install);
  void install(const shell::ReplyHandle& reply);
  void emit(const json::OrderedValue& payload);

  std::function<UpdaterBuilder()> builder_;
  std::shared_ptr<api::EventEmitter> events_;
  std::function<void(std::function<void()>)> spawn_;
  std::mutex mutex_;
  std::optional<Release> checked_;
  std::shared_ptr<VerifiedDownload> downloaded_;
};

}  // namespace tamri::app_update
