// run_blocking: hands a blocking operating-system call or heavy computation to the
// blocking pool and resumes the awaiting task on its own thread with the result.
#pragma once

#include "runtime/signal_stack.h"
#include "runtime/wait_queue.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

namespace tamri::runtime {

namespace detail {

// The run_blocking calls running now, by the name of the function that made each (the
// type name of its callable), to say which were left running at a stop.
class RunningCalls {
 public:
  void add(const char* name);
  void remove(const char* name);
  // Readable names: "tamri::transport::open_bluetooth_link", one per running call.
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::multiset<const char*> calls_;
};

// The pool of one event loop, kept as a service of its execution context.
class BlockingPool : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline boost::asio::execution_context::id id;

  static constexpr std::size_t default_threads = 4;
  BlockingPool(boost::asio::execution_context& ctx, std::size_t threads = default_threads);
  ~BlockingPool() override;

  boost::asio::thread_pool::executor_type executor() { return pool_->get_executor(); }
  const std::shared_ptr<RunningCalls>& running() const { return running_; }
  // Waits for running calls to end; queued ones are dropped (destroyed unrun, here).
  // With a `grace`, waits that long at most: calls still running then are left behind
  // with their threads, which are never joined (the pool is never destroyed), and named
  // in the answer (work posted without run_blocking as "work posted to the blocking
  // pool"); the queued calls are never run. Idempotent (later calls answer nothing).
  std::vector<std::string> stop(std::optional<std::chrono::milliseconds> grace = std::nullopt);

 private:
  // A thread pool whose queued calls can be destroyed before the pool itself.
  class Pool : public boost::asio::thread_pool {
   public:
    using boost::asio::thread_pool::thread_pool;
    using boost::asio::execution_context::shutdown;
  };

  void shutdown() override { (void)stop(); }
  std::unique_ptr<Pool> owned_;
  Pool* pool_;  // owned_'s, or one left behind
  std::shared_ptr<RunningCalls> running_ = std::make_shared<RunningCalls>();
  bool stopped_ = false;
};

BlockingPool& blocking_pool(const Executor& ex);

template <class V>
struct BlockingOutcome {
  std::optional<V> value;
  std::exception_ptr error;
  bool dropped = false;  // the pool stopped before the call ran
};

template <class V>
struct BlockingCall : Shared {
  std::optional<BlockingOutcome<V>> outcome;  // guarded by mutex
  WaitQueue<BlockingOutcome<V>> waiters;

  // Hands `out` to the waiting task, or keeps it for a task that has not parked yet.
  void deliver(BlockingOutcome<V> out) {
    typename WaitQueue<BlockingOutcome<V>>::Ptr w;
    {
      std::lock_guard lock(mutex);
      if (!(w = waiters.pop())) outcome.emplace(std::move(out));
    }
    if (w) w->complete(std::move(out));
  }
};

// One call on the pool. Dropped unrun (the pool stopped first), it still ends the wait:
// the task is not left parked on a call that will never run.
template <class V, class F>
struct BlockingJob {
  std::shared_ptr<BlockingCall<V>> call;
  F fn;
  std::shared_ptr<RunningCalls> running;

  BlockingJob(std::shared_ptr<BlockingCall<V>> c, F f, std::shared_ptr<RunningCalls> r)
      : call(std::move(c)), fn(std::move(f)), running(std::move(r)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (!call) return;
    BlockingOutcome<V> out;
    out.dropped = true;
    call->deliver(std::move(out));
  }

  void operator()() {
    ensure_signal_stack();  // the pool starts its threads itself: each makes its stack at its first call
    auto c = std::move(call);
    struct Mark {
      RunningCalls& running;
      ~Mark() { running.remove(typeid(F).name()); }
    } mark{*running};
    running->add(typeid(F).name());
    BlockingOutcome<V> out;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        out.value.emplace();
      } else {
        out.value.emplace(fn());
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    c->deliver(std::move(out));
  }
};

}  // namespace detail

// Runs fn() on the blocking pool of the awaiting task's loop and gives its result back on
// the task's thread. fn should not throw (return an expected); if it does, the exception
// is rethrown in the awaiting task. An aborted task stops waiting at once; fn still runs
// to its end and its result is dropped on the pool thread. A call the pool drops unrun
// because the runtime stops ends the wait as an abort does.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto call = std::make_shared<detail::BlockingCall<V>>();
  auto& pool = detail::blocking_pool(ex);
  boost::asio::post(pool.executor(), detail::BlockingJob<V, F>(call, std::move(fn), pool.running()));
  auto ready = [c = call.get()](std::monostate&) -> std::optional<detail::BlockingOutcome<V>> {
    return std::exchange(c->outcome, std::nullopt);
  };
  auto r = co_await detail::park(call, call->waiters, ready);
  if (!r || r->dropped) detail::throw_cancelled();
  if (r->error) std::rethrow_exception(r->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*r->value);
}

}  // namespace tamri::runtime
