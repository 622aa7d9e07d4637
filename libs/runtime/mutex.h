// The asynchronous mutex: tasks queue for it and are served in the order they came;
// try_lock takes it at once or not at all, from any thread (the GTK main thread too).
// It guards a value of type T, reached only through a guard.
#pragma once

#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tamri::runtime {

template <class T>
class MutexGuard;

namespace detail {
template <class T>
struct MutexState : Shared {
  template <class... A>
  explicit MutexState(A&&... a) : value(std::forward<A>(a)...) {}
  bool locked = false;                  // guarded by mutex
  WaitQueue<MutexGuard<T>> waiters;     // guarded by mutex
  T value;                              // guarded by the async lock

  // Hands the lock to the oldest waiter, or frees it.
  static void unlock(const std::shared_ptr<MutexState>& st);
};
}  // namespace detail

// Proof of holding the lock; releases it when destroyed (any thread). Move-only. Hold it
// across co_await as needed, but never let a task wait for itself.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : st_(std::move(o.st_)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }

  T& operator*() const { return st_->value; }
  T* operator->() const { return &st_->value; }

  // Releases the lock before the guard goes.
  void unlock() {
    if (auto st = std::move(st_)) detail::MutexState<T>::unlock(st);
  }

 private:
  friend struct detail::MutexState<T>;
  template <class>
  friend class Mutex;
  explicit MutexGuard(std::shared_ptr<detail::MutexState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::MutexState<T>> st_;
};

// The mutex itself. Neither copyable nor movable: share it by reference.
template <class T = std::monostate>
class Mutex {
 public:
  template <class... A>
  explicit Mutex(A&&... initial) : st_(std::make_shared<detail::MutexState<T>>(std::forward<A>(initial)...)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock; first come, first served. An aborted task leaves the queue at
  // once (a lock already handed to it is passed on when its guard is destroyed).
  boost::asio::awaitable<MutexGuard<T>> lock() {
    auto st = st_;
    if (auto g = try_lock()) co_return std::move(*g);
    auto ready = [st](std::monostate&) -> std::optional<MutexGuard<T>> {
      if (st->locked || !st->waiters.empty()) return std::nullopt;
      st->locked = true;
      return MutexGuard<T>(st);
    };
    std::optional<MutexGuard<T>> g = co_await detail::park(st, st->waiters, ready);
    if (!g) detail::throw_cancelled();
    co_return std::move(*g);
  }

  // Takes the lock only when it is free and nobody queues for it. Never waits; any thread.
  std::optional<MutexGuard<T>> try_lock() {
    std::lock_guard lock(st_->mutex);
    if (st_->locked || !st_->waiters.empty()) return std::nullopt;
    st_->locked = true;
    return MutexGuard<T>(st_);
  }

 private:
  std::shared_ptr<detail::MutexState<T>> st_;
};

template <class T>
void detail::MutexState<T>::unlock(const std::shared_ptr<MutexState>& st) {
  typename WaitQueue<MutexGuard<T>>::Ptr next;
  {
    std::lock_guard lock(st->mutex);
    next = st->waiters.pop();
    if (!next) st->locked = false;
  }
  // Still locked: ownership passes straight to the next waiter.
  if (next) next->complete(MutexGuard<T>(st));
}

}  // namespace tamri::runtime
