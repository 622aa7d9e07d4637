// Work handed to the main thread, or to a GLib context's own thread: run there and only
// there, also before any loop runs on it.
#include "platform/main_thread.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/time_scale.h"

namespace tamri::platform {
namespace {

using namespace std::chrono_literals;

// Iterates `context` without blocking until `done` or the deadline.
bool iterate_until(GMainContext* context, const std::atomic<bool>& done) {
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return done.load();
}

TEST(MainThread, WorkFromAWorkerWaitsForTheMainThreadEvenBeforeAnyLoopRuns) {
  ASSERT_TRUE(is_main_thread());
  std::atomic<bool> ran{false};
  std::atomic<bool> ran_in_place{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_FALSE(is_main_thread());
    // No loop runs yet: the worker could take the main context, but must not run the work.
    run_on_main_thread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    ran_in_place = ran.load();
  });
  worker.join();
  EXPECT_FALSE(ran_in_place.load());
  ASSERT_TRUE(iterate_until(nullptr, ran));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // On the main thread itself the work runs at once.
  bool here = false;
  run_on_main_thread([&] { here = true; });
  EXPECT_TRUE(here);
}

TEST(MainThread, WorkQueuedToAContextRunsOnlyWhenThatContextIsIterated) {
  GMainContext* context = g_main_context_new();
  std::atomic<bool> ran{false};
  queue_to_context(context, [&] { ran = true; });
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(iterate_until(context, ran));
  // Work the context never ran is dropped with it.
  auto kept = std::make_shared<int>(1);
  queue_to_context(context, [kept] {});
  g_main_context_unref(context);
  EXPECT_EQ(kept.use_count(), 1);
}

}  // namespace
}  // namespace tamri::platform
