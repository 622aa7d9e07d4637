// Notify: a wake-up signal between tasks (and from plain threads) that stores one permit,
// so a notification given before anyone waits is not lost. It is also the one wake-up an
// actor loop waits on when it serves several sources in priority order (see channel.h).
#pragma once

#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace tamri::runtime {

// A handle: copies share one notifier. Every member is callable from any thread; the
// waits are awaited by tasks. An aborted task leaves its wait at once (it unwinds with
// Asio's operation_aborted) without taking the permit; a notification that had already
// reached it goes with it.
class Notify {
 public:
  Notify();

  // Wakes the oldest waiter; when nobody waits, stores one permit (at most one: several
  // notifications before a wait give a single wake-up).
  void notify_one() const;

  // Takes the permit, or waits for a notification.
  boost::asio::awaitable<void> wait() const;

  // As wait(), but gives up at `deadline`: true when notified, false when the deadline
  // passed first (a notification that lands at the deadline is never lost: it is either
  // returned here or left as the permit). No deadline waits without limit.
  boost::asio::awaitable<bool> wait_until(std::optional<Deadline> deadline) const;
  boost::asio::awaitable<bool> wait_for(Duration timeout) const;

  bool operator==(const Notify&) const = default;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tamri::runtime
