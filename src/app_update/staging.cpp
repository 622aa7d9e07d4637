// The staging channel's commands.
#include "app_update/staging.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "app_update/channel.h"
#include "logging/log.h"
#include "runtime/blocking.h"

namespace tamri::app_update {
namespace {

// Offers three commands: one names the channel, one looks for a staging release and one installs
// what was found. The check puts its find into StagingUpdate and answers with the version alone;
// the install takes the release out again, so each install needs a check that found something
// before it. Both run on the network pool and share the state and the services by pointer, while
// the channel is answered synchronously. During an install, ProgressTracker decides which pieces
// become progress events.
constexpr std::string_view kLogTarget = "tamri_app_lib::app_update";
constexpr std::string_view kCheck = "staging_update_check";
constexpr std::string_view kInstall = "staging_update_install";
using logging::field;

std::string endpoints_text(const std::vector<std::string>& endpoints) {
  std::string out = "[";
  // Dumping each address as JSON quotes and escapes it, so a comma or quote inside one cannot blur
  // the list in the log.
  for (std::size_t i = 0; i < endpoints.size(); ++i) out += (i ? ", " : "") + json::dump(json::Value(endpoints[i]));
  return out + "]";
}

}  // namespace

json::Value StagingServices::plugins_config_default() { return plugins_config(); }

std::optional<std::uint64_t> ProgressTracker::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  // fetch_add answers the count before this piece, so the length is added once more to include it.
  const std::uint64_t received = received_.fetch_add(length) + length;
  if (!total || *total == 0) return std::nullopt;
  // Computed wide: a count near the top of the range must not wrap when multiplied.
  const auto percent = static_cast<std::uint64_t>(
      static_cast<unsigned __int128>(std::min(received, *total)) * 100 / *total);
  // Storing and comparing are one atomic step. With a total of 1000, pieces of 4, 5 and 3 bytes
  // give 0, 0 and 1 percent, and the second is not sent. The starting value is the largest 64-bit
  // number, which no percentage equals, so 0 is announced too.
  if (last_sent_.exchange(percent) == percent) return std::nullopt;
  return percent;
}

expected<json::OrderedValue, api::CommandError> staging_update_check(StagingUpdate& state,
                                                                     const StagingServices& services) {
  if (!is_staging_channel(*services.env)) return unexpected(api::log_command_failure(kCheck, "not_on_staging_channel"));
  auto endpoints = staging_endpoints(services.plugins());
  if (!endpoints)
    return unexpected(api::command_error_with_text(kCheck, "update_config_invalid", std::move(endpoints).error()));
  TLOG_INFO("checking staging update channel", logging::display("endpoints", endpoints_text(*endpoints)));
  UpdaterBuilder builder = services.builder();
  if (auto set = builder.endpoints(*endpoints); !set)
    return unexpected(api::command_error_from_updater(kCheck, "staging_endpoint_rejected", std::move(set).error()));
  auto updater = builder.build();
  if (!updater)
    return unexpected(api::command_error_from_updater(kCheck, "updater_build_failed", std::move(updater).error()));
  auto found = updater->check();
  if (!found) {
    // A failed check drops an earlier find as well, so that no install can follow from it. The
    // failures further up return before this and leave the pending update as it was.
    state.put(std::nullopt);
    return unexpected(api::command_error_from_updater(kCheck, "update_check_failed", std::move(found).error()));
  }
  if (!*found) {
    state.put(std::nullopt);
    // JSON null stands for "nothing newer", which is a success and not an error.
    return json::OrderedValue(nullptr);
  }
  // Copied first, because the release is moved into the state on the next line while the log and
  // the answer still need its version.
  std::string version = (*found)->version;
  state.put(std::move(*found));
  TLOG_INFO("staging update available", field("version", version));
  return json::OrderedValue(version);
}

expected<void, api::CommandError> staging_update_install(StagingUpdate& state, const StagingServices& services,
                                                         api::EventEmitter& events) {
  // Taking empties the state, so of two installs at once only one gets the release, and after a
  // failed install a new check has to come first.
  auto pending = state.take();
  if (!pending) return unexpected(api::log_command_failure(kInstall, "no_pending_update"));
  // The tracker holds atomics and cannot be copied; behind a shared pointer, copies of the
  // callback go on counting together.
  auto tracker = std::make_shared<ProgressTracker>();
  auto on_chunk = [tracker, &events](std::uint64_t length, std::optional<std::uint64_t> total) {
    if (auto percent = tracker->on_chunk(length, total)) {
      json::OrderedValue payload = json::OrderedValue::object();
      payload["percent"] = *percent;
      (void)api::emit_json(events, "app-update://progress", payload);
    }
  };
  // An installer has no endpoints and, unlike build(), cannot fail here: the download address
  // comes from the pending release.
  Updater updater = services.builder().installer();
  if (auto installed = updater.download_and_install(*pending, on_chunk, [] {}); !installed)
    return unexpected(api::command_error_from_updater(kInstall, "update_install_failed", std::move(installed).error()));
  TLOG_INFO("staging update installed");
  return {};
}

void register_commands(api::Dispatcher& dispatcher, StagingServices services) {
  auto shared = std::make_shared<StagingServices>(std::move(services));
  dispatcher.add("update_channel", api::Runs::Sync, [shared] {
    return json::OrderedValue(is_staging_channel(*shared->env) ? "staging" : "stable");
  });
  // The check and the install wait on the update feed's server: they run on the network
  // pool, holding what they use. Without a thread for them, nothing of the pending update
  // is touched.
  dispatcher.add_async(
      std::string(kCheck),
      [shared](api::App&, std::shared_ptr<StagingUpdate> state) {
        return runtime::run_network([shared, state] { return staging_update_check(*state, *shared); },
                                    [](std::error_code why) -> expected<json::OrderedValue, api::CommandError> {
                                      return unexpected(api::command_error_with_text(
                                          kCheck, "update_check_failed", "no thread for the check: " + why.message()));
                                    });
      },
      api::AppContext{}, api::SharedState<StagingUpdate>{{"state"}});
  dispatcher.add_async(
      std::string(kInstall),
      [shared](api::App& app, std::shared_ptr<StagingUpdate> state) {
        // The event sink is fetched now and held by the job, which therefore does not touch `app`
        // from the pool's thread.
        return runtime::run_network(
            [shared, state, events = app.event_sink()] { return staging_update_install(*state, *shared, *events); },
            [](std::error_code why) -> expected<void, api::CommandError> {
              return unexpected(api::command_error_with_text(kInstall, "update_install_failed",
                                                              "no thread for the install: " + why.message()));
            });
      },
      api::AppContext{}, api::SharedState<StagingUpdate>{{"state"}});
}

}  // namespace tamri::app_update
