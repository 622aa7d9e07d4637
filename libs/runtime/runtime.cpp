// The runtime thread, its shutdown, and the blocking pool service.
#include "runtime/runtime.h"
#include "runtime/signal_stack.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <string_view>

namespace tamri::runtime {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

namespace detail {

void RunningCalls::add(const char* name) {
  std::lock_guard lock(mutex_);
  calls_.insert(name);
}

void RunningCalls::remove(const char* name) {
  std::lock_guard lock(mutex_);
  if (auto it = calls_.find(name); it != calls_.end()) calls_.erase(it);
}

std::vector<std::string> RunningCalls::names() const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const char* mangled : calls_) {
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : mangled;
    std::free(readable);
    // A lambda's type is named after the function it is written in, with that function's
    // parameters: the function's name is enough.
    for (std::string_view anonymous = "(anonymous namespace)::";;) {
      const auto at = name.find(anonymous);
      if (at == std::string::npos) break;
      name.erase(at, anonymous.size());
    }
    if (const auto open = name.find('('); open != std::string::npos && open > 0) name.resize(open);
    out.push_back(std::move(name));
  }
  return out;
}

BlockingPool::BlockingPool(boost::asio::execution_context& ctx, std::size_t threads)
    : service(ctx), owned_(std::make_unique<Pool>(threads == 0 ? 1 : threads)), pool_(owned_.get()) {}

BlockingPool::~BlockingPool() { (void)stop(); }

namespace {
// Pools left behind with calls still running: kept reachable, never destroyed (their
// threads still use them).
std::mutex left_pools_mutex;
std::vector<std::unique_ptr<boost::asio::thread_pool>>* left_pools = nullptr;
}  // namespace

std::vector<std::string> BlockingPool::stop(std::optional<std::chrono::milliseconds> grace) {
  if (stopped_) return {};
  stopped_ = true;
  pool_->stop();
  if (grace) {
    // The join waits on a thread of its own, which this wait can give up on.
    struct Joined {
      std::mutex mutex;
      std::condition_variable done;
      bool joined = false;
    };
    auto joined = std::make_shared<Joined>();
    std::thread joiner([pool = pool_, joined] {
      ensure_signal_stack();
      pool->join();
      std::lock_guard lock(joined->mutex);
      joined->joined = true;
      joined->done.notify_all();
    });
    std::unique_lock lock(joined->mutex);
    if (!joined->done.wait_for(lock, *grace, [&] { return joined->joined; })) {
      lock.unlock();
      auto left = running_->names();
      // Work posted to the pool directly, not through run_blocking, has no name.
      if (left.empty()) left.emplace_back("work posted to the blocking pool");
      joiner.detach();
      std::lock_guard keep(left_pools_mutex);
      if (!left_pools) left_pools = new std::vector<std::unique_ptr<boost::asio::thread_pool>>();
      left_pools->push_back(std::move(owned_));
      return left;
    }
    lock.unlock();
    joiner.join();
  } else {
    pool_->join();
  }
  // The calls still queued are destroyed now, while the loop that their waiting tasks
  // belong to still exists to take (and, stopped, destroy) what they hand back.
  pool_->shutdown();
  return {};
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
    left_behind_ = boost::asio::use_service<detail::BlockingPool>(ioc_).stop(options_.blocking_grace);
  });
}

Runtime* Runtime::current() { return current_runtime; }

std::size_t Runtime::live_tasks() const { return boost::asio::use_service<detail::TaskRegistry>(ioc_).size(); }

}  // namespace tamri::runtime
