// Keeping the system awake while a dongle's firmware is written: a guard whose thread
// holds a sleep block until the guard is dropped. On Linux the block is a logind
// inhibitor lock ("sleep", mode "block") taken over the system bus.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/expected.h"
#include "runtime/thread.h"

namespace tamri::dongle {

// What keeps the system from sleeping.
class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
  // Starts blocking sleep; the error text when it could not.
  virtual expected<void, std::string> block_sleep() = 0;
  // Withdraws the block (nothing when none is held).
  virtual void allow_sleep() = 0;
};

// logind's Inhibit("sleep", "Tamri App", "dongle firmware update", "block") on the system
// bus; the returned descriptor holds the lock until it is closed.
class LogindSleepInhibitor final : public PowerRequest {
 public:
  ~LogindSleepInhibitor() override { allow_sleep(); }
  expected<void, std::string> block_sleep() override;
  void allow_sleep() override;

 private:
  int fd_ = -1;
};

// The guard. Dropping it stops the thread (which withdraws the block) and waits for it.
class KeepAwake {
 public:
  struct Stop {
    std::mutex lock;
    std::condition_variable wake;
    bool stopped = false;
  };
  KeepAwake(std::shared_ptr<Stop> stop, runtime::Thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
  KeepAwake(KeepAwake&&) = default;
  KeepAwake& operator=(KeepAwake&&) = delete;
  ~KeepAwake();

 private:
  std::shared_ptr<Stop> stop_;
  runtime::Thread thread_;
};

// Starts the thread "keep-awake"; a thread that cannot start is logged and the guard
// comes back without one.
KeepAwake keep_awake_thread(std::shared_ptr<PowerRequest> power = std::make_shared<LogindSleepInhibitor>());

}  // namespace tamri::dongle
