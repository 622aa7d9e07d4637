// AppState: the connection and update commands' managed state. Every field lies behind
// one lock that commands hold across waits; the close guard and the busy probe only try
// it, from any thread, and never wait.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace tamri::commands {

// The handle of the task that runs a headset firmware update.
class UpgradeTask {
 public:
  virtual ~UpgradeTask() = default;
  virtual bool is_finished() const noexcept = 0;
};

class AppState {
 public:
  struct Fields {
    // Set by start_upgrade from the moment it takes on an update until it has
    // installed the task or ended without one.
    bool upgrade_preparing = false;
    bool abort_requested = false;
    // Empty, or the running (or finished, not yet dropped) headset update task.
    std::shared_ptr<UpgradeTask> upgrade_task;
  };

  // Holds the lock for its lifetime.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (state_) state_->locked_.store(false, std::memory_order_release);
    }
    Fields& operator*() const { return state_->fields_; }
    Fields* operator->() const { return &state_->fields_; }

   private:
    friend class AppState;
    explicit Guard(AppState* state) : state_(state) {}
    AppState* state_;
  };

  // The lock at once, or none when another holder has it.
  // TODO(integration): the runtime's FIFO async mutex takes this flag's place, adding
  // the awaited lock that commands use; try_lock keeps this shape.
  std::optional<Guard> try_lock() {
    bool expected = false;
    if (!locked_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    return Guard(this);
  }

 private:
  std::atomic<bool> locked_{false};
  Fields fields_;
};

}  // namespace tamri::commands
