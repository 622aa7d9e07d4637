// The staging update channel's commands: which channel is in force, a check of the
// staging feed, and the install of what that check found, with progress events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "api/dispatcher.h"
#include "api/events.h"
#include "app_update/updater.h"
#include "json/json.h"
#include "platform/environment.h"

namespace tamri::app_update {

// The managed state: the update that the last staging check found. The lock is held
// only to put or take the update, never across network or file work.
class StagingUpdate {
 public:
  void put(std::optional<Release> release) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(release);
  }
  std::optional<Release> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Release> pending_;
};

// Turns download pieces into whole percentages, each sent once.
class ProgressTracker {
 public:
  // The percentage to announce after this piece, or none (no usable total, or the
  // percentage has not changed).
  std::optional<std::uint64_t> on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> last_sent_{std::numeric_limits<std::uint64_t>::max()};
};

// What the staging commands need from outside: the environment (channel), the
// updater's plug-in settings (endpoints) and a way to make an updater builder.
struct StagingServices {
  const platform::Environment* env = &platform::process_environment();
  std::function<json::Value()> plugins = plugins_config_default;
  std::function<UpdaterBuilder()> builder;

  static json::Value plugins_config_default();
};

expected<json::OrderedValue, api::CommandError> staging_update_check(StagingUpdate& state,
                                                                     const StagingServices& services);
expected<void, api::CommandError> staging_update_install(StagingUpdate& state, const StagingServices& services,
                                                         api::EventEmitter& events);

// "update_channel", "staging_update_check", "staging_update_install".
void register_commands(api::Dispatcher& dispatcher, StagingServices services);

}  // namespace tamri::app_update
