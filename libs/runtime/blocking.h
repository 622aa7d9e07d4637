// run_blocking and run_network: hand a blocking call to one of the runtime's two worker
// pools and resume the awaiting task on its own thread with the result. The caller
// chooses the pool: run_network for a call that waits on a server, run_blocking for every
// other blocking operating-system call or heavy computation. post_blocking hands work to
// the blocking pool without a task waiting for it.
#pragma once

#include "runtime/wait_queue.h"
#include "runtime/worker_pool.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

namespace tamri::runtime {

namespace detail {

// A worker pool of one event loop, kept as a service of its execution context: one for
// each kind, which gives the pool its service key, its bound and its name.
template <class Kind>
class PoolService : public boost::asio::execution_context::service, public WorkerPool {
 public:
  using key_type = PoolService;
  static inline boost::asio::execution_context::id id;

  static constexpr std::size_t default_threads = Kind::default_threads;
  PoolService(boost::asio::execution_context& ctx, std::size_t threads = default_threads)
      : service(ctx), WorkerPool(threads, Kind::name) {}

 private:
  void shutdown() override { (void)stop(); }
};

// The blocking pool: blocking operating-system calls (files, devices, the system bus) and
// heavy computation.
struct BlockingKind {
  static constexpr std::size_t default_threads = 4;
  static constexpr const char* name = "blocking pool";
};
using BlockingPool = PoolService<BlockingKind>;

// The network pool: calls that wait on a server (HTTPS transfers, the self-updater's checks
// and downloads), apart from the blocking pool so that a server that never answers holds
// none of the threads that file work needs.
struct NetworkKind {
  static constexpr std::size_t default_threads = 8;
  static constexpr const char* name = "network pool";
};
using NetworkPool = PoolService<NetworkKind>;

// The pool of the executor's loop: BlockingPool or NetworkPool (runtime.cpp).
template <class Pool>
Pool& pool_of(const Executor& ex);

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

// Posts fn to the pool `Pool` of the awaiting task's loop and waits for its result;
// `refused(error)` answers instead when the pool has no worker and the system refuses to
// start one.
template <class Pool, class F, class Refused>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(F fn, Refused refused) {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto& pool = pool_of<Pool>(co_await boost::asio::this_coro::executor);
  auto call = std::make_shared<BlockingCall<V>>();
  const std::error_code why = pool.post(BlockingJob<V, F>(call, std::move(fn), pool.running()));
  if (why) {
    if constexpr (std::is_void_v<R>) {
      refused(why);
      co_return;
    } else {
      co_return refused(why);
    }
  }
  auto ready = [c = call.get()](std::monostate&) -> std::optional<BlockingOutcome<V>> {
    return std::exchange(c->outcome, std::nullopt);
  };
  auto r = co_await park(call, call->waiters, ready);
  if (!r || r->dropped) throw_cancelled();
  if (r->error) std::rethrow_exception(r->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*r->value);
}

// What a call whose pool could not start a worker answers when its caller gave no answer
// of its own: the system's error, thrown into the awaiting task, which ends as died (a
// command's call is answered with a failure).
template <class R>
struct ThrowRefused {
  R operator()(std::error_code why) const { throw std::system_error(why, "no worker thread for the call"); }
};

// run_blocking and run_network: the one call of either pool.
template <class Pool>
struct RunOn {
  template <class F, class Refused>
  boost::asio::awaitable<std::invoke_result_t<F&>> operator()(F fn, Refused refused) const {
    return run_on<Pool>(std::move(fn), std::move(refused));
  }
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> operator()(F fn) const {
    return run_on<Pool>(std::move(fn), ThrowRefused<std::invoke_result_t<F&>>{});
  }
};

}  // namespace detail

// run_blocking(fn) runs fn() on the blocking pool of the awaiting task's loop and gives
// its result back on the task's thread. fn should not throw (return an expected); if it
// does, the exception is rethrown in the awaiting task. An aborted task stops waiting at
// once; fn still runs to its end and its result is dropped on the pool thread. A call the
// pool drops unrun because the runtime stops ends the wait as an abort does. With
// run_blocking(fn, refused), when the pool has no worker and the system refuses to start
// one, `refused(error)` is the answer (without it, a std::system_error is thrown into the
// task).
inline constexpr detail::RunOn<detail::BlockingPool> run_blocking{};

// As run_blocking, on the network pool: for a call that waits on a server.
inline constexpr detail::RunOn<detail::NetworkPool> run_network{};

// Hands `work` to the blocking pool of `executor`'s loop without waiting for it: for a
// caller that learns of the work's end its own way. The system's error when the pool has
// no worker and the system refuses to start one (`work` has then been destroyed unrun);
// work handed to a stopped pool is destroyed unrun, without an error.
template <class F>
std::error_code post_blocking(const Executor& executor, F work) {
  return detail::pool_of<detail::BlockingPool>(executor).post(std::move(work));
}

}  // namespace tamri::runtime
