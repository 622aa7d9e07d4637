// The one-shot: one value from one sender to one receiver, typically a reply. Dropping the
// sender without sending closes it; dropping the receiver makes the send fail.
#pragma once

#include "core/expected.h"
#include "runtime/errors.h"
#include "runtime/notify.h"
#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tamri::runtime {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState : Shared {
  using RecvResult = tamri::expected<T, RecvError>;
  std::optional<T> value;
  bool sender_alive = true;  // not yet sent nor dropped
  bool receiver_alive = true;
  WaitQueue<RecvResult> waiters;
  std::optional<Notify> wake;
};
}  // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

// Move-only; any thread.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers `value` (never waits); gives it back when the receiver is gone. Consumes the
  // sender: a second send fails likewise.
  tamri::expected<void, SendError<T>> send(T value) {
    if (!st_) return tamri::unexpected(SendError<T>{std::move(value)});
    auto st = std::move(st_);
    typename detail::WaitQueue<typename detail::OneShotState<T>::RecvResult>::Ptr w;
    std::optional<Notify> wake;
    {
      std::lock_guard lock(st->mutex);
      st->sender_alive = false;
      if (!st->receiver_alive) return tamri::unexpected(SendError<T>{std::move(value)});
      if (!(w = st->waiters.pop())) st->value.emplace(std::move(value));
      wake = st->wake;
    }
    if (w) w->complete(std::move(value));
    if (wake) wake->notify_one();
    return {};
  }

  // True when the receiver is gone (or this sender was used).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return !st_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::vector<typename detail::WaitQueue<typename detail::OneShotState<T>::RecvResult>::Ptr> waiting;
    std::optional<Notify> wake;
    {
      std::lock_guard lock(st_->mutex);
      st_->sender_alive = false;
      waiting = st_->waiters.take_all();
      wake = st_->wake;
    }
    for (auto& w : waiting) w->complete(tamri::unexpected(RecvError::Closed));
    if (wake) wake->notify_one();
    st_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

// Move-only; awaited by one task.
template <class T>
class OneShotReceiver {
 public:
  using RecvResult = tamri::expected<T, RecvError>;

  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or Closed when the sender went without sending (or it was taken already).
  boost::asio::awaitable<RecvResult> recv() { return recv_until(std::nullopt); }

  // As recv(), or TimedOut at `deadline` (a value sent as the deadline passes stays here
  // for a later recv).
  boost::asio::awaitable<RecvResult> recv_until(std::optional<Deadline> deadline) {
    auto st = st_;
    auto ready = [st = st.get()](std::monostate&) -> std::optional<RecvResult> {
      if (st->value) {
        RecvResult r(std::move(*st->value));
        st->value.reset();
        return r;
      }
      if (!st->sender_alive) return RecvResult(tamri::unexpected(RecvError::Closed));
      return std::nullopt;
    };
    {
      std::monostate none;
      std::lock_guard lock(st->mutex);
      if (auto r = ready(none)) co_return std::move(*r);
    }
    auto out = co_await detail::park(st, st->waiters, ready, std::monostate(), deadline,
                                     [] { return RecvResult(tamri::unexpected(RecvError::TimedOut)); });
    if (!out) detail::throw_cancelled();
    co_return std::move(*out);
  }

  tamri::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(st_->mutex);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return tamri::unexpected(st_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
  }

  // As Receiver::attach_wake: the send (or the sender's drop) signals `wake`.
  void attach_wake(Notify wake) {
    bool pending;
    {
      std::lock_guard lock(st_->mutex);
      st_->wake = wake;
      pending = st_->value.has_value() || !st_->sender_alive;
    }
    if (pending) wake.notify_one();
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

}  // namespace tamri::runtime
