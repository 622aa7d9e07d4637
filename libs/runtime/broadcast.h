// The broadcast: every receiver gets every value, from a ring of the last `capacity`
// values. A receiver that falls further behind is told how many it missed (Lagged) and
// goes on from the oldest value still kept. Closed once every sender is gone and the
// receiver has read the rest.
#pragma once

#include "core/expected.h"
#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

namespace tamri::runtime {

struct BroadcastError {
  enum class Kind {
    Closed,  // every sender is gone and this receiver has read everything
    Lagged,  // `skipped` values were overwritten before this receiver read them
    Empty,   // try_recv only: nothing new yet
  };
  Kind kind;
  std::uint64_t skipped = 0;

  bool closed() const { return kind == Kind::Closed; }
  bool lagged() const { return kind == Kind::Lagged; }
  bool empty() const { return kind == Kind::Empty; }
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState : Shared {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::deque<T> ring;      // values head .. tail-1
  std::uint64_t head = 0;  // position of ring.front()
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue<std::monostate> waiters;  // woken on every send and on the close
};
}  // namespace detail

// Creates a broadcast keeping the last `capacity` values (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(st), BroadcastReceiver<T>(st, 0)};
}

// Copyable (copies count as senders); any thread.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    std::vector<detail::WaitQueue<std::monostate>::Ptr> waiting;
    {
      std::lock_guard lock(st_->mutex);
      if (--st_->senders == 0) waiting = st_->waiters.take_all();
    }
    detail::complete_all(waiting, std::monostate{});
  }

  // Sends `value` to every current receiver (never waits; the oldest value is overwritten
  // when the ring is full). Answers how many receivers there are; with none, the value
  // is dropped.
  std::size_t send(T value) {
    std::vector<detail::WaitQueue<std::monostate>::Ptr> waiting;
    std::size_t receivers;
    {
      std::lock_guard lock(st_->mutex);
      receivers = st_->receivers;
      if (receivers == 0) return 0;
      st_->ring.push_back(std::move(value));
      ++st_->tail;
      if (st_->ring.size() > st_->capacity) {
        st_->ring.pop_front();
        ++st_->head;
      }
      waiting = st_->waiters.take_all();
    }
    detail::complete_all(waiting, std::monostate{});
    return receivers;
  }

  // A receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mutex);
    return BroadcastReceiver<T>(st_, st_->tail, /*locked=*/true);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mutex);
    return st_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

// Copyable: a copy continues from the same place. Each copy is used by one task at a
// time; members are safe from any thread. T must be copyable.
template <class T>
class BroadcastReceiver {
 public:
  using Result = tamri::expected<T, BroadcastError>;

  BroadcastReceiver(const BroadcastReceiver& o) : st_(o.st_), next_(o.next_) { add(); }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    --st_->receivers;
  }

  // The next value; Lagged(n) once after falling behind (the next recv gives the oldest
  // value kept); Closed at the end.
  boost::asio::awaitable<Result> recv() {
    auto st = st_;
    for (;;) {
      Result r = try_recv();
      if (r || !r.error().empty()) co_return r;
      const std::uint64_t next = next_;
      auto ready = [st = st.get(), next](std::monostate&) -> std::optional<std::monostate> {
        if (next != st->tail || st->senders == 0) return std::monostate{};
        return std::nullopt;
      };
      if (!co_await detail::park(st, st->waiters, ready)) detail::throw_cancelled();
    }
  }

  Result try_recv() {
    std::lock_guard lock(st_->mutex);
    if (next_ < st_->head) {
      const std::uint64_t skipped = st_->head - next_;
      next_ = st_->head;
      return tamri::unexpected(BroadcastError{BroadcastError::Kind::Lagged, skipped});
    }
    if (next_ < st_->tail) return st_->ring[static_cast<std::size_t>(next_++ - st_->head)];
    if (st_->senders == 0) return tamri::unexpected(BroadcastError{BroadcastError::Kind::Closed});
    return tamri::unexpected(BroadcastError{BroadcastError::Kind::Empty});
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next, bool locked = false)
      : st_(std::move(st)), next_(next) {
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

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_;
};

}  // namespace tamri::runtime
