// The runtime thread, its shutdown, and the pools' services.
#include "runtime/runtime.h"
#include "runtime/thread.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

namespace tamri::runtime {

namespace {
// Owns the event loop thread from start to shutdown. The constructor puts the pools and the task
// registry into the loop's context as services, then waits until the new thread has published its
// runtime in this thread-local pointer. Stopping goes in order: tasks unwind while the loop still
// runs, then the loop ends and its thread is joined, then the pools close.
thread_local Runtime* current_runtime = nullptr;
}

namespace detail {

template <class Pool>
Pool& pool_of(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<Pool>(ctx);
}
template BlockingPool& pool_of<BlockingPool>(const Executor& ex);
template NetworkPool& pool_of<NetworkPool>(const Executor& ex);

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
  boost::asio::make_service<detail::BlockingPool>(ioc_, options_.blocking_threads);
  // Made here so that later use_service lookups, such as pool_of's, find the pools with the
  // configured thread counts.
  boost::asio::make_service<detail::NetworkPool>(ioc_, options_.network_threads);
  boost::asio::use_service<detail::TaskRegistry>(ioc_);
  // Without this guard run() would return as soon as the loop had nothing to do.
  work_.emplace(ioc_.get_executor());
  std::promise<void> started;
  auto thread = start_thread(options_.thread_name, [this, &started] {
    current_runtime = this;
    started.set_value();
    ioc_.run();
    current_runtime = nullptr;
  });
  if (!thread) {
    refused_ = thread.error();
    return;
  }
  thread_ = std::move(*thread);
  // The thread's lambda refers to the local promise, so the constructor must not return before it
  // is set. A refused thread never sets it, hence the early return above.
  started.get_future().wait();
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  std::call_once(stopped_, [this] {
    auto& registry = boost::asio::use_service<detail::TaskRegistry>(ioc_);
    // Unwinding tasks may start others: abort until none is left or the grace is over.
    const auto give_up = Clock::now() + options_.shutdown_grace;
    while (registry.size() > 0 && Clock::now() < give_up) {
      registry.abort_all();
      // Wakes as soon as the registry empties, else after 20 ms for another round of aborts; with
      // 5 ms of grace left it waits only those 5.
      registry.wait_empty(std::min<Duration>(give_up - Clock::now(), std::chrono::milliseconds(20)));
    }
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    // Both pools take no more work before either is waited for, and share one deadline.
    auto& blocking = boost::asio::use_service<detail::BlockingPool>(ioc_);
    auto& network = boost::asio::use_service<detail::NetworkPool>(ioc_);
    blocking.close();
    network.close();
    std::optional<Clock::time_point> until;
    if (options_.blocking_grace) until = Clock::now() + *options_.blocking_grace;
    left_behind_ = blocking.stop(until);
    for (auto& call : network.stop(until)) left_behind_.push_back(std::move(call));
  });
}

Runtime* Runtime::current() { return current_runtime; }

}  // namespace tamri::runtime
