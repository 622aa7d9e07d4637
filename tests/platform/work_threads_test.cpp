// Work threads that quitting waits for.
#include "platform/work_threads.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace tamri::platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkThreads, QuittingWaitsForEveryThreadStartedSoFar) {
  WorkThreads threads;
  std::atomic<int> finished{0};
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  for (int i = 0; i < 3; ++i)
    threads.start([gate, &finished] {
      gate.wait();
      ++finished;
    });
  threads.start([&finished] { ++finished; });  // ends at once: joined by a later start
  std::thread opener([&open] {
    std::this_thread::sleep_for(20ms);
    open.set_value();
  });
  threads.join_all();
  EXPECT_EQ(finished.load(), 4);
  opener.join();
  threads.start([&finished] { ++finished; });
  threads.join_all();
  EXPECT_EQ(finished.load(), 5);
}

}  // namespace
}  // namespace tamri::platform
