// The one way every primitive here parks an awaiting task: a waiter sits in its owner's
// queue until exactly one party claims it under the owner's mutex — a waker (any thread),
// the task's cancellation, or the deadline — and only that party completes it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tamri::runtime {

using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Deadline = Clock::time_point;

namespace detail {

// Base of every primitive's shared state: the one mutex its waiters are claimed under.
struct Shared {
  std::mutex mutex;
};

// How an aborted task leaves a wait: the same error Asio's own operations raise, so the
// task unwinds and its handle reports Cancelled.
[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

template <class R, class P>
class WaitQueue;

// One parked await. R is what the awaiting coroutine receives; P is a payload the waiter
// carries while it waits (a sender's value).
template <class R, class P = std::monostate>
struct Waiter : std::enable_shared_from_this<Waiter<R, P>> {
  P payload{};

  // Completes the wait with `result` on the awaiting task's executor. Only the party that
  // took this waiter out of its queue calls it, once. Any thread.
  void complete(R result) { finish(std::optional<R>(std::move(result))); }

  // The rest belongs to WaitQueue and park().
  using Handler = boost::asio::any_completion_handler<void(std::optional<R>)>;

  void finish(std::optional<R> result) {
    boost::asio::post(executor_, Completion{this->shared_from_this(), std::move(result)});
  }

  // The result on its way to the task. A loop that stops before running it destroys it
  // unrun: the waiter then lets go of the task, whose frames the cancellation slot's hold
  // on this waiter would otherwise keep alive in a cycle; the loop's teardown then
  // destroys them.
  struct Completion {
    std::shared_ptr<Waiter> self;
    std::optional<R> result;

    Completion(std::shared_ptr<Waiter> w, std::optional<R> r) : self(std::move(w)), result(std::move(r)) {}
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (self) self->abandon();
    }

    void operator()() {
      // Runs on the task's thread, where the slot and the timer may be touched.
      auto w = std::move(self);
      if (w->slot_.is_connected()) w->slot_.clear();
      if (w->timer_) w->timer_->cancel();
      Handler handler(std::move(*w->handler_));
      w->handler_.reset();
      w->executor_ = Executor();
      std::move(handler)(std::move(result));
    }
  };

  // The loop is gone (nothing runs on the task's thread any more): drop the task's
  // handler and the slot's hold on this waiter.
  void abandon() {
    if (slot_.is_connected()) slot_.clear();
    handler_.reset();
    executor_ = Executor();
  }

  // Cancellation and deadline both lose to a waker that claimed the waiter first.
  template <class Make>
  void claim_and_finish(Make make) {
    {
      std::lock_guard lock(owner_->mutex);
      if (!linked_) return;
      queue_->unlink(this);
    }
    finish(make());
  }

  std::shared_ptr<Shared> owner_;
  WaitQueue<R, P>* queue_ = nullptr;
  typename std::list<std::shared_ptr<Waiter>>::iterator pos_{};
  bool linked_ = false;  // guarded by owner_->mutex
  // Only ever move-constructed: Boost 1.81's move assignment of any_completion_handler
  // recurses without end (it wraps the lvalue it was given).
  std::optional<Handler> handler_;
  Executor executor_;  // the task's executor, holding its loop's work while we wait
  boost::asio::cancellation_slot slot_;
  std::optional<boost::asio::steady_timer> timer_;
};

// FIFO of parked waiters; every call needs the owner's mutex held.
template <class R, class P = std::monostate>
class WaitQueue {
 public:
  using Ptr = std::shared_ptr<Waiter<R, P>>;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  Waiter<R, P>& front() { return *list_.front(); }

  // Takes the oldest waiter out; the caller now owns its completion.
  Ptr pop() {
    if (list_.empty()) return nullptr;
    Ptr w = list_.front();
    unlink(w.get());
    return w;
  }

  std::vector<Ptr> take_all() {
    std::vector<Ptr> out;
    out.reserve(list_.size());
    while (!list_.empty()) out.push_back(pop());
    return out;
  }

  void push(Ptr w) {
    w->queue_ = this;
    w->linked_ = true;
    list_.push_back(w);
    w->pos_ = std::prev(list_.end());
  }

  void unlink(Waiter<R, P>* w) {
    w->linked_ = false;
    list_.erase(w->pos_);
  }

 private:
  std::list<Ptr> list_;
};

// Awaits a result from a primitive. `ready(payload)` runs under the owner's mutex and
// gives the result at once, or nothing, in which case the waiter (carrying `payload`) is
// queued for a waker. With a deadline, `on_deadline()` is the result when it passes first.
// Yields nullopt when the awaiting task is cancelled; the callers turn that into
// throw_cancelled(). Lossless: a waiter a waker has claimed always receives its result.
template <class R, class P, class Ready, class OnDeadline>
auto park(std::shared_ptr<Shared> owner, WaitQueue<R, P>& queue, Ready ready,
          std::type_identity_t<P> payload, std::optional<Deadline> deadline, OnDeadline on_deadline) {
  auto init = [owner = std::move(owner), queue = &queue, ready = std::move(ready),
               payload = std::move(payload), deadline,
               on_deadline = std::move(on_deadline)](auto handler) mutable {
    namespace asio = boost::asio;
    Executor ex = asio::get_associated_executor(handler);
    std::unique_lock lock(owner->mutex);
    if (std::optional<R> now = ready(payload)) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler), r = std::move(now)]() mutable { std::move(h)(std::move(r)); });
      return;
    }
    auto w = std::make_shared<Waiter<R, P>>();
    w->payload = std::move(payload);
    w->owner_ = owner;
    w->executor_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    w->handler_.emplace(std::move(handler));
    queue->push(w);
    if (slot.is_connected()) {
      w->slot_ = slot;
      slot.assign([w](asio::cancellation_type) {
        w->claim_and_finish([] { return std::optional<R>(); });
      });
    }
    if (deadline) {
      w->timer_.emplace(ex, *deadline);
      w->timer_->async_wait([w, on_deadline = std::move(on_deadline)](boost::system::error_code ec) mutable {
        if (ec) return;
        w->claim_and_finish([&] { return std::optional<R>(on_deadline()); });
      });
    }
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<R>)>(
      std::move(init), boost::asio::use_awaitable);
}

// park() without a deadline.
template <class R, class P, class Ready>
auto park(std::shared_ptr<Shared> owner, WaitQueue<R, P>& queue, Ready ready,
          std::type_identity_t<P> payload = P{}) {
  return park(std::move(owner), queue, std::move(ready), std::move(payload), std::nullopt,
              []() -> R { throw_cancelled(); });
}

// Completes each taken waiter with a copy of `result` (call without the owner's mutex).
template <class R, class P>
void complete_all(std::vector<std::shared_ptr<Waiter<R, P>>>& waiters, const R& result) {
  for (auto& w : waiters) w->complete(result);
}

}  // namespace detail
}  // namespace tamri::runtime
