// The stable feed's updater commands.
#include "app_update/updater_plugin.h"

#include <system_error>

#include "json/json.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/task.h"

namespace tamri::app_update {
namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::app_update";
using logging::field;

// Replies carry JSON text, so a plain error message has to be quoted and escaped here before it
// goes to `reject`; the literal "null" in the handlers is already JSON.
std::string json_string(std::string_view text) { return json::dump(json::Value(std::string(text))); }

}  // namespace

// False means the command is not one of these four and the reply was left untouched. True means
// only that the work was started: the answer comes later through `reply`. The plugin must be owned
// by a shared_ptr, since the task holds it through `shared_from_this`.
bool UpdaterPlugin::run(std::string_view command, const shell::Payload&, const shell::ReplyHandle& reply) {
  Command which;
  if (command == "check") {
    which = Command::Check;
  } else if (command == "download") {
    which = Command::Download;
  } else if (command == "install") {
    which = Command::Install;
  } else if (command == "download_and_install") {
    which = Command::DownloadAndInstall;
  } else {
    return false;
  }
  runtime::spawn(executor_, serve(shared_from_this(), which, reply));
  return true;
}

boost::asio::awaitable<void> UpdaterPlugin::serve(std::shared_ptr<UpdaterPlugin> self, Command command,
                                                  shell::ReplyHandle reply) {
  // A call without a thread to run on is answered at once; calls beyond the pool's bound
  // wait their turn.
  auto refused = [reply](std::error_code why) {
    reply.reject(json_string("no thread for the update: " + why.message()));
  };
  // Runs synchronously on the pool's thread; the captured `self` keeps the plugin alive until the
  // command is done.
  auto work = [self, command, reply] {
    switch (command) {
      case Command::Check: self->check(reply); break;
      case Command::Download: self->download(reply, false); break;
      case Command::DownloadAndInstall: self->download(reply, true); break;
      case Command::Install: self->install(reply); break;
    }
  };
  // Only an install of a download made earlier waits on no server.
  if (command == Command::Install)
    co_await runtime::run_blocking(std::move(work), std::move(refused));
  else
    co_await runtime::run_network(std::move(work), std::move(refused));
}

// The result is dropped, so an event that cannot be delivered does not stop the download.
void UpdaterPlugin::emit(const json::OrderedValue& payload) { (void)api::emit_json(*events_, "updater://download", payload); }

void UpdaterPlugin::check(const shell::ReplyHandle& reply) {
  auto updater = builder_().build();
  if (!updater) {
    reply.reject(json_string(updater.error()));
    return;
  }
  auto found = updater->check();
  // Taken only after the endpoints were asked, so a slow server does not hold up other commands
  // that need the lock.
  std::lock_guard lock(mutex_);
  if (!found) {
    checked_.reset();
    reply.reject(json_string(found.error()));
    return;
  }
  // Also empties `checked_` when nothing newer is offered, so a later download is refused instead
  // of fetching a release from an earlier check.
  checked_ = *found;
  if (!*found) {
    reply.resolve("null");
    return;
  }
  TLOG_INFO("update available", field("version", (*found)->version));
  json::OrderedValue answer = json::OrderedValue::object();
  answer["version"] = (*found)->version;
  answer["notes"] = (*found)->notes ? json::OrderedValue(*(*found)->notes) : json::OrderedValue(nullptr);
  reply.resolve(json::dump(answer));
}

void UpdaterPlugin::download(const shell::ReplyHandle& reply, bool and_install) {
  std::optional<Release> release;
  {
    // Copies the release, so the long download runs without the lock and a check made meanwhile
    // may replace `checked_`.
    std::lock_guard lock(mutex_);
    release = checked_;
  }
  if (!release) {
    reply.reject(json_string("no update was found by a check"));
    return;
  }
  // "Started" is sent with the first piece, not with the request. Pieces of 1000 and 500 bytes
  // with a total of 1500 give Started (1500), Progress (1000), Progress (500); a failure before
  // any piece sends no event, only the rejection.
  bool started = false;
  auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    if (!started) {
      started = true;
      json::OrderedValue event = json::OrderedValue::object();
      event["event"] = "Started";
      event["contentLength"] = total ? json::OrderedValue(*total) : json::OrderedValue(nullptr);
      emit(event);
    }
    json::OrderedValue event = json::OrderedValue::object();
    event["event"] = "Progress";
    event["chunkLength"] = length;
    emit(event);
  };
  auto on_finish = [&] {
    json::OrderedValue event = json::OrderedValue::object();
    event["event"] = "Finished";
    emit(event);
  };
  auto downloaded = builder_().installer().download(*release, on_chunk, on_finish);
  if (!downloaded) {
    TLOG_WARN("update download failed", logging::display("error", downloaded.error()));
    reply.reject(json_string(downloaded.error()));
    return;
  }
  if (and_install) {
    // Installs directly without going through `downloaded_`, so a download kept by an earlier
    // command stays there.
    if (auto installed = std::move(*downloaded).install(); !installed) {
      reply.reject(json_string(installed.error()));
      return;
    }
    TLOG_INFO("update installed", field("version", release->version));
    reply.resolve("null");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Kept for a later "install"; a download already waiting here is replaced.
    downloaded_ = std::make_shared<VerifiedDownload>(std::move(*downloaded));
  }
  reply.resolve("null");
}

void UpdaterPlugin::install(const shell::ReplyHandle& reply) {
  std::shared_ptr<VerifiedDownload> downloaded;
  {
    std::lock_guard lock(mutex_);
    // Takes the download out under the lock, so of two simultaneous installs only one gets it. A
    // failed install uses it up too: the next attempt needs a new download, though not a new
    // check, as `checked_` is untouched.
    downloaded = std::exchange(downloaded_, nullptr);
  }
  if (!downloaded) {
    reply.reject(json_string("no verified download to install"));
    return;
  }
  if (auto installed = std::move(*downloaded).install(); !installed) {
    reply.reject(json_string(installed.error()));
    return;
  }
  TLOG_INFO("update installed");
  reply.resolve("null");
}

}  // namespace tamri::app_update
