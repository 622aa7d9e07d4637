// Watch, broadcast, notify and the asynchronous mutex.
#include "test_support.h"

#include <thread>
#include <vector>

namespace tamri::runtime::test {
namespace {

// Each receiver has its own mark of what it has seen. The waiter's copy sees 2 while rx does not,
// so rx still has unseen news when 3 and 4 arrive.
TEST_F(RuntimeTest, WatchKeepsTheLatestValueAndSignalsChanges) {
  auto body = []() -> awaitable<void> {
    auto [tx, rx] = watch<int>(1);
    EXPECT_EQ(*rx.borrow(), 1);
    EXPECT_FALSE(rx.has_changed());

    auto waiter = [](WatchReceiver<int> rx) -> awaitable<int> {
      EXPECT_TRUE(co_await rx.changed());
      co_return *rx.borrow();
    };
    auto h = spawn(waiter(rx));
    // spawn never runs a task inline, so without this pause the check below would pass before the
    // waiter had even begun to wait.
    co_await settle();
    EXPECT_FALSE(h.is_finished());
    tx.send(2);
    EXPECT_EQ(*co_await h.join(), 2);

    // Several sends before a look give the last value, once.
    tx.send(3);
    tx.send_modify([](int& v) { v += 1; });
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(*rx.borrow_and_update(), 4);
    EXPECT_FALSE(rx.has_changed());

    // A new subscriber counts the current value as already seen: it can read 4 but is not told of
    // a change.
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(*late.borrow(), 4);
    // The waiter's copy went with its finished task, which leaves rx and late.
    EXPECT_EQ(tx.receiver_count(), 2u);

    // A borrowed snapshot does not change under the reader.
    auto snapshot = rx.borrow();
    tx.send(5);
    EXPECT_EQ(*snapshot, 4);

    // Sender gone: an unseen value is still reported, then Closed.
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(*rx.borrow(), 5);
    // The changed() above marked 5 as seen by itself, since borrow() does not. Nothing new is
    // left, so this call reports the closed sender.
    auto closed = co_await rx.changed();
    EXPECT_TRUE(!closed && closed.error() == RecvError::Closed);
  };
  run(body());
}

TEST_F(RuntimeTest, BroadcastReachesEveryReceiverAndCountsLag) {
  auto body = []() -> awaitable<void> {
    auto [tx, fast] = broadcast<int>(4);
    auto slow = tx.subscribe();
    // Any error ends this loop, lag as well as closing. A reader that fell more than four values
    // behind would return a short list and fail the last comparison.
    auto reader = [](BroadcastReceiver<int> rx) -> awaitable<std::vector<int>> {
      std::vector<int> got;
      while (auto v = co_await rx.recv()) got.push_back(*v);
      co_return got;
    };
    auto h = spawn(reader(fast));  // a copy: continues from the same place
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(tx.send(i), 3u);  // fast, its copy in the reader, slow
      co_await settle();          // the reader keeps up
    }

    // The slow receiver kept none of its places: 6 of 10 were overwritten.
    auto lag = co_await slow.recv();
    // The plain gtest ASSERT macros use return, which a coroutine does not allow.
    CO_ASSERT(!lag);
    EXPECT_TRUE(lag.error().lagged());
    EXPECT_EQ(lag.error().skipped, 6u);
    // The lag report takes no value. Reading resumes at the oldest one kept: 10 sent less 4 places
    // is 6, so 6 to 9 follow.
    for (int want = 6; want < 10; ++want) EXPECT_EQ(*co_await slow.recv(), want);
    EXPECT_TRUE(slow.try_recv().error().empty());

    { auto gone = std::move(tx); }
    EXPECT_TRUE((co_await slow.recv()).error().closed());
    std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(*co_await h.join(), all);
  };
  run(body());
}

TEST_F(RuntimeTest, BroadcastWithoutReceiversDropsTheValue) {
  auto [tx, rx] = broadcast<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  EXPECT_TRUE(late.try_recv().error().empty());
}

TEST_F(RuntimeTest, NotifyKeepsOnePermit) {
  auto body = []() -> awaitable<void> {
    Notify n;
    n.notify_one();
    n.notify_one();  // still one permit
    EXPECT_TRUE(co_await n.wait_for(1h));
    // The first wait used up the single permit, so this one runs to its deadline and gives false.
    EXPECT_FALSE(co_await n.wait_for(1ms));

    // notify_one wakes only the first waiter.
    auto waiter = [](Notify n) -> awaitable<void> { co_await n.wait(); };
    auto c = spawn(waiter(n));
    // Lets c queue before d is spawned; the order of the waiters decides which one the next
    // notify_one wakes.
    co_await settle();
    auto d = spawn(waiter(n));
    co_await settle();
    n.notify_one();
    EXPECT_TRUE(co_await c.join());
    co_await settle();
    EXPECT_FALSE(d.is_finished());
    n.notify_one();
    EXPECT_TRUE(co_await d.join());
  };
  run(body());
}

TEST_F(RuntimeTest, NotifyFromAnotherThread) {
  Notify n;
  // The notification may come before this task waits; the kept permit then lets the wait end at
  // once.
  auto h = rt.spawn([](Notify n) -> awaitable<bool> { co_return co_await n.wait_for(10s); }(n));
  std::jthread t([n] { n.notify_one(); });
  t.join();
  EXPECT_TRUE(*h.join_blocking());
}

TEST_F(RuntimeTest, MutexServesWaitersInOrder) {
  auto body = []() -> awaitable<void> {
    Mutex<std::vector<int>> m;
    auto first = co_await m.lock();
    auto locker = [](Mutex<std::vector<int>>* m, int who) -> awaitable<void> {
      auto g = co_await m->lock();
      g->push_back(who);
      co_await sleep_for(0ms);  // hold it across a suspension
    };
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(locker(&m, i)));
      // Queues each locker before the next is spawned, so the expected order is 0 to 4.
      co_await settle();
    }
    // A waiter queue blocks try_lock even in the moment between owners.
    EXPECT_FALSE(m.try_lock());
    tasks[2].abort();  // an aborted waiter leaves the queue
    first.unlock();
    // The lockers point at m in this frame, so all must end before it does. The cancelled outcome
    // of task 2 is ignored here and shows as the missing 2 below.
    for (auto& t : tasks) co_await t.join();
    auto g = co_await m.lock();
    EXPECT_EQ(*g, (std::vector<int>{0, 1, 3, 4}));
  };
  run(body());
}

TEST_F(RuntimeTest, MutexTryLockFromAnotherThreadNeverWaits) {
  Mutex<int> m(0);
  // The guard is moved out of the coroutine so that the lock stays held after block_on returns,
  // until held.reset().
  std::optional<MutexGuard<int>> held = rt.block_on([](Mutex<int>* m) -> awaitable<std::optional<MutexGuard<int>>> {
    co_return co_await m->lock();
  }(&m)).value();

  // Starts as true so that only a refused try_lock can make the check pass.
  bool got_while_held = true;
  std::thread([&] { got_while_held = m.try_lock().has_value(); }).join();
  EXPECT_FALSE(got_while_held);

  held.reset();
  std::thread([&] {
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    **g = 7;
  }).join();
  auto value = rt.block_on([](Mutex<int>* m) -> awaitable<int> { co_return *co_await m->lock(); }(&m));
  EXPECT_EQ(*value, 7);
}

TEST_F(RuntimeTest, MutexUnderContentionFromTasksAndThreads) {
  Mutex<int> m(0);
  auto adder = [](Mutex<int>* m) -> awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await m->lock();
      int v = *g;
      // Suspends between the read and the write: if another owner got in here, its addition would
      // be overwritten and the total would fall short.
      co_await sleep_for(0ms);
      *g = v + 1;
    }
  };
  auto a = rt.spawn(adder(&m));
  auto b = rt.spawn(adder(&m));
  int by_thread = 0;
  std::jthread t([&] {
    // Only successful locks count, so the thread retries until it has added its full 200.
    while (by_thread < 200)
      if (auto g = m.try_lock()) {
        **g += 1;
        ++by_thread;
      } else {
        std::this_thread::yield();
      }
  });
  a.join_blocking();
  b.join_blocking();
  t.join();
  // All three adders have ended, so the lock is free and value() does not throw: 3 times 200 is
  // 600.
  EXPECT_EQ(*m.try_lock().value(), 600);
}

}  // namespace
}  // namespace tamri::runtime::test
