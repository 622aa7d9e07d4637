// The multi-producer, single-consumer channel, bounded (senders wait for room) or
// unbounded. Senders are counted: the channel closes when the last one goes, and the
// receiver reads what is buffered before it sees Closed. Dropping the receiver destroys
// the buffered items and fails every send, giving each sender its value back.
#pragma once

#include "core/expected.h"
#include "runtime/errors.h"
#include "runtime/notify.h"
#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tamri::runtime {

template <class T>
class Sender;
template <class T>
class WeakSender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState : Shared {
  using SendResult = tamri::expected<void, SendError<T>>;
  using RecvResult = tamri::expected<T, RecvError>;

  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // Takes the next item and lets the oldest waiting sender's value into the buffer in its
  // place. Mutex held; `admitted` gets the sender to wake after unlocking.
  std::optional<T> take(typename WaitQueue<SendResult, T>::Ptr& admitted) {
    if (buffer.empty()) return std::nullopt;
    T v = std::move(buffer.front());
    buffer.pop_front();
    if ((admitted = send_waiters.pop())) buffer.push_back(std::move(admitted->payload));
    return v;
  }

  bool closed() const { return senders == 0 && buffer.empty() && send_waiters.empty(); }

  const std::size_t capacity;
  std::deque<T> buffer;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue<RecvResult> recv_waiters;
  WaitQueue<SendResult, T> send_waiters;  // bounded only: each carries its value
  std::optional<Notify> wake;
};

}  // namespace detail

// Creates a channel that buffers up to `capacity` items (at least 1); a send to a full
// channel waits for room, a try_send fails with Full.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// Creates a channel without a limit: sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

// One sending end. Copies count as further senders. Every member is callable from any
// thread; send() is awaited by a task.
template <class T>
class Sender {
 public:
  using State = detail::ChannelState<T>;

  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Buffers `value`, waiting while a bounded channel is full (waiting senders are let in
  // in the order they came). Fails with the value when the receiver is gone, also while
  // waiting. An aborted task leaves the wait at once; its value is destroyed.
  boost::asio::awaitable<typename State::SendResult> send(T value) const {
    auto st = st_;
    auto r = try_send(std::move(value));
    if (r) co_return typename State::SendResult{};
    if (r.error().closed()) co_return tamri::unexpected(SendError<T>{std::move(r.error().value)});
    auto ready = [st = st.get()](T& v) -> std::optional<typename State::SendResult> {
      if (!st->receiver_alive) return typename State::SendResult(tamri::unexpected(SendError<T>{std::move(v)}));
      // The receiver may have drained the buffer since try_send: hand over directly.
      if (auto receiver = st->recv_waiters.pop()) {
        receiver->complete(std::move(v));  // only posts: fine under the mutex
        return typename State::SendResult{};
      }
      if (st->send_waiters.empty() && st->buffer.size() < st->capacity) {
        st->buffer.push_back(std::move(v));
        return typename State::SendResult{};
      }
      return std::nullopt;
    };
    auto out = co_await detail::park(st, st->send_waiters, ready, std::move(r.error().value));
    if (!out) detail::throw_cancelled();
    if (*out) notify_wake(*st);
    co_return std::move(*out);
  }

  // Buffers `value` now, or gives it back with Full (no room) or Closed (receiver gone).
  tamri::expected<void, TrySendError<T>> try_send(T value) const {
    using Err = TrySendError<T>;
    typename detail::WaitQueue<typename State::RecvResult>::Ptr receiver;
    {
      std::lock_guard lock(st_->mutex);
      if (!st_->receiver_alive) return tamri::unexpected(Err{Err::Kind::Closed, std::move(value)});
      if (!st_->recv_waiters.empty()) {
        receiver = st_->recv_waiters.pop();
      } else if (st_->send_waiters.empty() && st_->buffer.size() < st_->capacity) {
        st_->buffer.push_back(std::move(value));
      } else {
        return tamri::unexpected(Err{Err::Kind::Full, std::move(value)});
      }
    }
    if (receiver)
      receiver->complete(std::move(value));
    else
      notify_wake(*st_);
    return {};
  }

  // True once the receiver is gone: every send fails from then on.
  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return !st_->receiver_alive;
  }

  // A sender that does not keep the channel open.
  WeakSender<T> downgrade() const { return WeakSender<T>(st_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend class WeakSender<T>;
  explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}  // adopts one count

  static void notify_wake(State& st) {
    std::optional<Notify> wake;
    {
      std::lock_guard lock(st.mutex);
      wake = st.wake;
    }
    if (wake) wake->notify_one();
  }

  void release() {
    if (!st_) return;
    std::vector<typename detail::WaitQueue<typename State::RecvResult>::Ptr> receivers;
    std::optional<Notify> wake;
    {
      std::lock_guard lock(st_->mutex);
      if (--st_->senders == 0) {
        if (st_->closed()) receivers = st_->recv_waiters.take_all();
        wake = st_->wake;
      }
    }
    for (auto& w : receivers) w->complete(tamri::unexpected(RecvError::Closed));
    if (wake) wake->notify_one();
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

// A sender that does not count: the channel closes when the last (strong) Sender goes,
// whatever weak senders remain.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;

  // A counted Sender again, or nothing once the channel has closed (no sender left).
  std::optional<Sender<T>> upgrade() const {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mutex);
    if (st_->senders == 0) return std::nullopt;
    ++st_->senders;
    return Sender<T>(st_);
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving end. Move-only; used by one task at a time (its members are still safe
// from any thread).
template <class T>
class Receiver {
 public:
  using State = detail::ChannelState<T>;

  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; Closed once every sender is gone and the buffer is drained. An aborted
  // task leaves the wait at once and no item is taken.
  boost::asio::awaitable<typename State::RecvResult> recv() { return recv_until(std::nullopt); }

  // As recv(), or TimedOut at `deadline`. An item that arrives as the deadline passes is
  // either returned or stays buffered: it is never lost.
  boost::asio::awaitable<typename State::RecvResult> recv_until(std::optional<Deadline> deadline) {
    auto st = st_;
    if (auto r = try_recv(); r || r.error() == TryRecvError::Closed)
      co_return r ? typename State::RecvResult(std::move(*r)) : tamri::unexpected(RecvError::Closed);
    typename detail::WaitQueue<typename State::SendResult, T>::Ptr admitted;
    auto ready = [st = st.get(), &admitted](std::monostate&) -> std::optional<typename State::RecvResult> {
      if (auto v = st->take(admitted)) return typename State::RecvResult(std::move(*v));
      if (st->closed()) return typename State::RecvResult(tamri::unexpected(RecvError::Closed));
      return std::nullopt;
    };
    auto out = co_await detail::park(st, st->recv_waiters, ready, std::monostate(), deadline,
                                     [] { return typename State::RecvResult(tamri::unexpected(RecvError::TimedOut)); });
    if (admitted) admitted->complete({});
    if (!out) detail::throw_cancelled();
    co_return std::move(*out);
  }

  // The next item now, or Empty / Closed.
  tamri::expected<T, TryRecvError> try_recv() {
    typename detail::WaitQueue<typename State::SendResult, T>::Ptr admitted;
    std::optional<T> v;
    {
      std::lock_guard lock(st_->mutex);
      v = st_->take(admitted);
      if (!v) return tamri::unexpected(st_->closed() ? TryRecvError::Closed : TryRecvError::Empty);
    }
    if (admitted) admitted->complete({});
    return std::move(*v);
  }

  // Makes every later send (and the channel's closing) signal `wake`, so that a task
  // serving several sources can sleep on one Notify; signals it now when items or the
  // close are already there.
  void attach_wake(Notify wake) {
    bool pending;
    {
      std::lock_guard lock(st_->mutex);
      st_->wake = wake;
      pending = !st_->buffer.empty() || st_->closed();
    }
    if (pending) wake.notify_one();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    std::vector<typename detail::WaitQueue<typename State::SendResult, T>::Ptr> senders;
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_alive = false;
      dropped.swap(st_->buffer);
      senders = st_->send_waiters.take_all();
    }
    for (auto& w : senders) w->complete(tamri::unexpected(SendError<T>{std::move(w->payload)}));
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

}  // namespace tamri::runtime
