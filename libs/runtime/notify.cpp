// The permit-storing notifier.
#include "runtime/notify.h"

#include <variant>

namespace tamri::runtime {

// Hands each notification either to the oldest queued waiter or, when none is queued, to a single
// stored flag, with one mutex guarding both. The other waits go through wait_until, which consumes
// the flag at once or parks in the queue.
struct Notify::State : detail::Shared {
  bool permit = false;
  detail::WaitQueue<bool> waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  std::shared_ptr<detail::Waiter<bool>> w;
  {
    std::lock_guard lock(state_->mutex);
    w = state_->waiters.pop();
    // A flag, not a count: three calls with nobody queued leave one permit, so the next wait
    // returns at once and the one after it parks.
    if (!w) state_->permit = true;
  }
  if (w) w->complete(true);
}

boost::asio::awaitable<void> Notify::wait() const {
  (void)co_await wait_until(std::nullopt);
}

boost::asio::awaitable<bool> Notify::wait_until(std::optional<Deadline> deadline) const {
  auto st = state_;
  {
    std::lock_guard lock(st->mutex);
    if (st->permit) {
      st->permit = false;
      co_return true;
    }
  }
  // Checks the permit again for park, since notify_one may store one after the block above
  // unlocks; without this the task could sleep beside a stored permit.
  auto take_permit = [st = st.get()](std::monostate&) -> std::optional<bool> {
    if (!st->permit) return std::nullopt;
    st->permit = false;
    return true;
  };
  std::optional<bool> r = co_await detail::park(st, st->waiters, take_permit, std::monostate(), deadline, [] { return false; });
  // An empty result means the task was cancelled, unlike false, which means the deadline passed.
  if (!r) detail::throw_cancelled();
  co_return *r;
}

boost::asio::awaitable<bool> Notify::wait_for(Duration timeout) const {
  // The coroutine starts lazily, so the timeout counts from when it is awaited, not from the call.
  co_return co_await wait_until(Clock::now() + timeout);
}

}  // namespace tamri::runtime
