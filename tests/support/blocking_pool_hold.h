// Holding a runtime's blocking pool: each of its threads waits until the hold is released,
// so work handed to the pool meanwhile waits too. A command whose work goes to the pool
// then cannot answer before the release, while its caller's thread is free.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/time_scale.h"

namespace tamri::test {

class BlockingPoolHold {
 public:
  // Returns once all `threads` threads of the pool wait (the pool's size: the runtime's
  // blocking_threads).
  explicit BlockingPoolHold(runtime::Runtime& runtime,
                            std::size_t threads = runtime::RuntimeOptions{}.blocking_threads)
      : shared_(std::make_shared<Shared>()) {
    for (std::size_t i = 0; i < threads; ++i)
      runtime.spawn([](std::shared_ptr<Shared> shared) -> boost::asio::awaitable<void> {
        co_await runtime::run_blocking([shared] {
          ++shared->waiting;
          // Bounded, so that a test that fails before its release never hangs.
          (void)shared->released.wait_for(scaled(std::chrono::seconds(30)));
        });
      }(shared_));
    EXPECT_TRUE(eventually([&] { return shared_->waiting.load() == threads; })) << "the pool was not held";
  }
  ~BlockingPoolHold() { release(); }
  BlockingPoolHold(const BlockingPoolHold&) = delete;
  BlockingPoolHold& operator=(const BlockingPoolHold&) = delete;

  void release() {
    std::call_once(shared_->once, [&] { shared_->promise.set_value(); });
  }

 private:
  struct Shared {
    std::promise<void> promise;
    std::shared_future<void> released = promise.get_future().share();
    std::atomic<std::size_t> waiting{0};
    std::once_flag once;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tamri::test
