// The cancel token of one dongle upgrade, shared by the job slot, the supervisor, the
// run and the driver: cancelling it wakes every task that waits on it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/notify.h"

namespace tamri::dongle::upgrade {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  // Any thread; the first call counts.
  void cancel() const {
    std::vector<runtime::Notify> wake;
    {
      std::lock_guard lock(state_->lock);
      if (state_->cancelled) return;
      state_->cancelled = true;
      wake = state_->waiters;
    }
    for (const auto& w : wake) w.notify_one();
  }
  bool cancelled() const {
    std::lock_guard lock(state_->lock);
    return state_->cancelled;
  }
  // `wake` is notified when the token is cancelled (at once when it already is).
  void subscribe(const runtime::Notify& wake) const {
    {
      std::lock_guard lock(state_->lock);
      state_->waiters.push_back(wake);
      if (!state_->cancelled) return;
    }
    wake.notify_one();
  }
  // Completes once the token is cancelled.
  boost::asio::awaitable<void> wait() const {
    runtime::Notify wake;
    subscribe(wake);
    while (!cancelled()) co_await wake.wait();
  }
  bool operator==(const CancelToken&) const = default;

 private:
  struct State {
    std::mutex lock;
    bool cancelled = false;
    std::vector<runtime::Notify> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tamri::dongle::upgrade
