// Shared bits of the runtime tests: a runtime per test and small coroutine helpers.
#pragma once

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include "support/co_assert.h"
#include "support/time_scale.h"

#include <atomic>
#include <chrono>


namespace tamri::runtime::test {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeOptions options() {
    RuntimeOptions o;
    o.blocking_threads = 2;
    o.shutdown_grace = tamri::test::scaled(std::chrono::milliseconds(500));
    return o;
  }
  // Runs a coroutine to its end on the runtime; fails the test when it did not finish.
  template <class T>
  T run(awaitable<T> task) {
    auto r = rt.block_on(std::move(task));
    if (!r) {
      ADD_FAILURE() << "task ended without a value: " << r.error().detail;
      std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  Runtime rt{options()};
};

// A value that counts how many of its kind are alive.
struct Tracked {
  static inline std::atomic<int> alive{0};
  int id = 0;
  explicit Tracked(int i) : id(i) { ++alive; }
  Tracked(const Tracked& o) : id(o.id) { ++alive; }
  Tracked(Tracked&& o) noexcept : id(o.id) { ++alive; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --alive; }
};

// Lets the runtime run everything that is ready (a few loop turns) before going on.
inline awaitable<void> settle() {
  for (int i = 0; i < 5; ++i) co_await sleep_for(0ms);
}

}  // namespace tamri::runtime::test
