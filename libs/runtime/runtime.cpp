// The runtime thread, its shutdown, and the blocking pool service.
#include "runtime/runtime.h"
#include "runtime/signal_stack.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <pthread.h>

#include <algorithm>
#include <future>

namespace tamri::runtime {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

namespace detail {

BlockingPool::BlockingPool(boost::asio::execution_context& ctx, std::size_t threads)
    : service(ctx), pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  pool_.stop();
  pool_.join();
  // The calls still queued are destroyed now, while the loop that their waiting tasks
  // belong to still exists to take (and, stopped, destroy) what they hand back.
  pool_.shutdown();
}

BlockingPool& blocking_pool(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<BlockingPool>(ctx);
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
  boost::asio::make_service<detail::BlockingPool>(ioc_, options_.blocking_threads);
  boost::asio::use_service<detail::TaskRegistry>(ioc_);
  work_.emplace(ioc_.get_executor());
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    current_runtime = this;
    ensure_signal_stack();
    pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
    started.set_value();
    ioc_.run();
    current_runtime = nullptr;
  });
  thread_id_ = thread_.get_id();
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
      registry.wait_empty(std::min<Duration>(give_up - Clock::now(), std::chrono::milliseconds(20)));
    }
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    boost::asio::use_service<detail::BlockingPool>(ioc_).stop();
  });
}

Runtime* Runtime::current() { return current_runtime; }

std::size_t Runtime::live_tasks() const { return boost::asio::use_service<detail::TaskRegistry>(ioc_).size(); }

}  // namespace tamri::runtime
