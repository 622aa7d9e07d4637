// The watch: one sender publishes the latest value; receivers read it whenever they like
// and can wait for the next change. Intermediate values may be skipped, never the last.
#pragma once

#include "core/expected.h"
#include "runtime/errors.h"
#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace tamri::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState : Shared {
  using Changed = tamri::expected<std::uint64_t, RecvError>;
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitQueue<Changed> waiters;
};
}  // namespace detail

// Creates a watch holding `initial`; the receiver counts it as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>();
  st->value = std::make_shared<const T>(std::move(initial));
  WatchSender<T> tx(st);
  return {std::move(tx), WatchReceiver<T>(st, 0)};
}

// Move-only; any thread.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Publishes `value` and wakes every receiver waiting in changed(). Stored even while no
  // receiver exists, so later subscribers see it.
  void send(T value) { publish(std::make_shared<const T>(std::move(value))); }

  // Publishes a modified copy of the current value: fn(T&) edits it.
  template <class F>
  void send_modify(F&& fn) {
    T copy = *borrow();
    std::forward<F>(fn)(copy);
    send(std::move(copy));
  }

  // The current value; the snapshot stays valid (and unchanged) as long as it is held.
  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }

  // A new receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mutex);
    return WatchReceiver<T>(st_, st_->version, /*locked=*/true);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mutex);
    return st_->receivers;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  void publish(std::shared_ptr<const T> v) {
    std::vector<typename detail::WaitQueue<typename detail::WatchState<T>::Changed>::Ptr> waiting;
    std::uint64_t version;
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(st_->mutex);
      old = std::exchange(st_->value, std::move(v));
      version = ++st_->version;
      waiting = st_->waiters.take_all();
    }
    for (auto& w : waiting) w->complete(version);
  }

  void release() {
    if (!st_) return;
    std::vector<typename detail::WaitQueue<typename detail::WatchState<T>::Changed>::Ptr> waiting;
    {
      std::lock_guard lock(st_->mutex);
      st_->sender_alive = false;
      waiting = st_->waiters.take_all();
    }
    for (auto& w : waiting) w->complete(tamri::unexpected(RecvError::Closed));
    st_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

// Copyable (a copy has seen what the original has seen); each copy is used by one task
// at a time. Members are safe from any thread.
template <class T>
class WatchReceiver {
 public:
  using Changed = typename detail::WatchState<T>::Changed;

  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { add(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    --st_->receivers;
  }

  // The current value, without marking it seen.
  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }

  // The current value, marked seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lock(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }

  // Whether a value newer than the last seen one was published.
  bool has_changed() const {
    std::lock_guard lock(st_->mutex);
    return st_->version != seen_;
  }

  // Waits until a value newer than the last seen one exists and marks it seen (read it
  // with borrow()). Closed once the sender is gone and everything was seen.
  boost::asio::awaitable<tamri::expected<void, RecvError>> changed() {
    auto st = st_;
    const std::uint64_t seen = seen_;
    auto ready = [st = st.get(), seen](std::monostate&) -> std::optional<Changed> {
      if (st->version != seen) return Changed(st->version);
      if (!st->sender_alive) return Changed(tamri::unexpected(RecvError::Closed));
      return std::nullopt;
    };
    {
      std::monostate none;
      std::unique_lock lock(st->mutex);
      if (auto r = ready(none)) {
        lock.unlock();
        co_return mark(*r);
      }
    }
    auto out = co_await detail::park(st, st->waiters, ready);
    if (!out) detail::throw_cancelled();
    co_return mark(*out);
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen, bool locked = false)
      : st_(std::move(st)), seen_(seen) {
    if (locked)
      ++st_->receivers;
    else
      add();
  }

  void add() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    ++st_->receivers;
  }

  tamri::expected<void, RecvError> mark(const Changed& r) {
    seen_ = TAMRI_TRY(r);
    return {};
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_;
};

}  // namespace tamri::runtime
