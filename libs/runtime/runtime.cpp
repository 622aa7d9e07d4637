// The runtime thread, its shutdown, and the pools' services.
#include "runtime/runtime.h"
#include "runtime/signal_stack.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <pthread.h>

#include <algorithm>
#include <future>
#include <optional>

namespace tamri::runtime {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

namespace detail {

BlockingPool& blocking_pool(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<BlockingPool>(ctx);
}

NetworkPool& network_pool(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<NetworkPool>(ctx);
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
  boost::asio::make_service<detail::BlockingPool>(ioc_, options_.blocking_threads);
  boost::asio::make_service<detail::NetworkPool>(ioc_, options_.network_threads);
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

std::size_t Runtime::live_tasks() const { return boost::asio::use_service<detail::TaskRegistry>(ioc_).size(); }

}  // namespace tamri::runtime
