// The runtime's two pools: threads started as calls need them, never more than the bound,
// waits on a server apart from blocking work, and a call that the system gives no thread
// answered as its caller says.
#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/thread_limit.h"
#include "support/time_scale.h"

namespace tamri::runtime::test {
namespace {

// A gate that calls wait at until the test opens it (bounded, so that a failing test ends).
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> waiting{0};
  std::atomic<int> most{0};

  void pass() {
    const int now = ++waiting;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    (void)opened.wait_for(tamri::test::scaled(std::chrono::seconds(30)));
    --waiting;
  }
};

TEST(WorkerPools, ThreadsStartAsCallsNeedThemAndNeverPastTheBound) {
  Runtime rt(RuntimeOptions{.blocking_threads = 2, .network_threads = 3,
                            .shutdown_grace = tamri::test::scaled(std::chrono::milliseconds(500))});
  auto& network = detail::pool_of<detail::NetworkPool>(rt.executor());
  auto& blocking = detail::pool_of<detail::BlockingPool>(rt.executor());
  EXPECT_EQ(network.threads(), 0u);
  EXPECT_EQ(blocking.threads(), 0u);

  Gate gate;
  std::vector<TaskHandle<int>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(rt.spawn(run_network([&gate, i] {
      gate.pass();
      return i;
    })));
  ASSERT_TRUE(tamri::test::eventually([&] { return gate.waiting.load() == 3; }));
  // The waits on a server hold the network pool's threads alone: blocking work runs.
  auto file_work = rt.block_on(run_blocking([] { return 7; }));
  ASSERT_TRUE(file_work);
  EXPECT_EQ(*file_work, 7);

  gate.open.set_value();
  for (int i = 0; i < 10; ++i) {
    auto joined = calls[i].join_blocking();
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, i);
  }
  EXPECT_EQ(gate.most.load(), 3);
  EXPECT_EQ(network.threads(), 3u);
  EXPECT_EQ(blocking.threads(), 1u);
}

// The system refuses every thread (a process limit, in a child process): a call that finds
// its pool without a worker is answered at once, by its caller's answer or as a failure of
// its task, and the program goes on; once threads are to be had again, calls run.
TEST(WorkerPools, ACallThatTheSystemGivesNoThreadIsAnsweredAndTheProgramGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    Runtime rt(RuntimeOptions{.shutdown_grace = 500ms});
    if (!tamri::test::refuse_new_threads()) {
      std::fprintf(stderr, "no thread limit\n");
      std::_Exit(2);
    }
    try {
      std::thread([] {}).join();
      std::fprintf(stderr, "the limit let a thread start\n");
      std::_Exit(3);
    } catch (const std::system_error&) {
    }
    auto answered = rt.block_on(
        run_network([] { return std::string("ran"); }, [](std::error_code why) { return "refused: " + why.message(); }));
    auto thrown = rt.block_on(run_blocking([] { return 1; }));
    const bool allowed = tamri::test::allow_new_threads();
    auto later = rt.block_on(run_network([] { return std::string("ran"); }));
    std::fprintf(stderr, "answered=%s thrown=%s allowed=%d later=%s\n", answered ? answered->c_str() : "none",
                 thrown ? "a value" : thrown.error().detail.c_str(), allowed, later ? later->c_str() : "none");
    rt.stop();
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "answered=refused: Resource temporarily unavailable "
              "thrown=no worker thread for the call: Resource temporarily unavailable allowed=1 later=ran");
}

}  // namespace
}  // namespace tamri::runtime::test
