// The shell's updater commands on the stable feed: "plugin:updater|check", "download",
// "install" and "download_and_install". The check keeps the release it found; the
// download keeps the verified file until an install puts it in place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/events.h"
#include "app_update/updater.h"
#include "json/json.h"
#include "runtime/wait_queue.h"
#include "shell/router.h"

namespace tamri::app_update {

class UpdaterPlugin : public std::enable_shared_from_this<UpdaterPlugin> {
 public:
  // `builder` makes the configured updater's builder. Each call runs as a task on
  // `executor`'s runtime, its check or download on the network pool and a lone install
  // on the blocking pool: the calling (main) thread only starts it. Held by a shared
  // pointer: running work keeps it alive.
  UpdaterPlugin(std::function<UpdaterBuilder()> builder, std::shared_ptr<api::EventEmitter> events,
                runtime::Executor executor)
      : builder_(std::move(builder)), events_(std::move(events)), executor_(std::move(executor)) {}

  // False for a command the updater does not have.
  bool run(std::string_view command, const shell::Payload& payload, const shell::ReplyHandle& reply);

 private:
  enum class Command { Check, Download, DownloadAndInstall, Install };

  static boost::asio::awaitable<void> serve(std::shared_ptr<UpdaterPlugin> self, Command command,
                                            shell::ReplyHandle reply);
  void check(const shell::ReplyHandle& reply);
  void download(const shell::ReplyHandle& reply, bool and_install);
  void install(const shell::ReplyHandle& reply);
  void emit(const json::OrderedValue& payload);

  std::function<UpdaterBuilder()> builder_;
  std::shared_ptr<api::EventEmitter> events_;
  runtime::Executor executor_;
  std::mutex mutex_;
  std::optional<Release> checked_;
  std::shared_ptr<VerifiedDownload> downloaded_;
};

}  // namespace tamri::app_update
