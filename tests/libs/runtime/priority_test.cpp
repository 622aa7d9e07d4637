// The actor loop shape: several sources served in priority order with try_recv, one
// shared wake-up Notify, and a deadline — without ever losing a message.
#include "test_support.h"

#include <atomic>
#include <thread>
#include <vector>

namespace tamri::runtime::test {
namespace {

struct Served {
  std::vector<std::pair<char, int>> order;  // source, message
  int ticks = 0;                            // deadlines reached
};

// Serves `high` before `low`, and ticks at every `period` in which nothing came.
awaitable<Served> actor(Receiver<int> high, Receiver<int> low, Notify wake, Duration period,
                        std::atomic<int>* ticks = nullptr) {
  Served s;
  bool high_open = true, low_open = true;
  auto deadline = Clock::now() + period;
  while (high_open || low_open) {
    if (auto m = high.try_recv()) {
      s.order.emplace_back('h', *m);
    } else if (auto m2 = low.try_recv()) {
      s.order.emplace_back('l', *m2);
    } else {
      high_open = m.error() != TryRecvError::Closed;
      low_open = m2.error() != TryRecvError::Closed;
      if (!high_open && !low_open) break;
      if (!co_await wake.wait_until(deadline)) {
        ++s.ticks;
        if (ticks) ++*ticks;
        deadline = Clock::now() + period;
      }
    }
  }
  co_return s;
}

TEST_F(RuntimeTest, PriorityOrderFromBufferedSources) {
  Notify wake;
  auto [htx, hrx] = channel<int>(8);
  auto [ltx, lrx] = unbounded_channel<int>();
  hrx.attach_wake(wake);
  lrx.attach_wake(wake);
  for (int i = 0; i < 3; ++i) ltx.try_send(i);
  for (int i = 0; i < 3; ++i) htx.try_send(i);
  { auto h = std::move(htx), l = std::move(ltx); }

  auto s = *rt.block_on(actor(std::move(hrx), std::move(lrx), wake, 1h));
  std::vector<std::pair<char, int>> want{{'h', 0}, {'h', 1}, {'h', 2}, {'l', 0}, {'l', 1}, {'l', 2}};
  EXPECT_EQ(s.order, want);
  EXPECT_EQ(s.ticks, 0);
}

TEST_F(RuntimeTest, SharedWakeUpLosesNothingUnderConcurrentSenders) {
  constexpr int per_sender = 2000;
  Notify wake;
  auto [htx, hrx] = channel<int>(16);
  auto [ltx, lrx] = unbounded_channel<int>();
  hrx.attach_wake(wake);
  lrx.attach_wake(wake);
  // The deadline keeps firing while messages flow: a wake at the deadline must not eat one.
  auto actor_task = rt.spawn(actor(std::move(hrx), std::move(lrx), wake, 50us));

  std::jthread low_thread([ltx = std::move(ltx)] {
    for (int i = 0; i < per_sender; ++i) ltx.try_send(i);
  });
  auto high_task = rt.spawn([](Sender<int> tx) -> awaitable<void> {
    for (int i = 0; i < per_sender; ++i) {
      co_await tx.send(i);
      if (i % 64 == 0) co_await sleep_for(100us);  // let deadlines pass now and then
    }
  }(std::move(htx)));
  low_thread.join();
  high_task.join_blocking();

  auto s = *actor_task.join_blocking();
  std::vector<int> next_h, next_l;
  int h = 0, l = 0;
  for (auto [src, v] : s.order) {
    int& next = src == 'h' ? h : l;
    EXPECT_EQ(v, next) << "source " << src;
    next = v + 1;
  }
  EXPECT_EQ(h, per_sender);
  EXPECT_EQ(l, per_sender);
}

TEST_F(RuntimeTest, DeadlineWakesAnIdleLoop) {
  Notify wake;
  auto [htx, hrx] = channel<int>(1);
  auto [ltx, lrx] = channel<int>(1);
  hrx.attach_wake(wake);
  lrx.attach_wake(wake);
  std::atomic<int> ticks{0};
  auto a = rt.spawn(actor(std::move(hrx), std::move(lrx), wake, 1ms, &ticks));
  auto stop = rt.spawn([](Sender<int> h, Sender<int> /*l*/, std::atomic<int>* ticks) -> awaitable<void> {
    while (*ticks < 2) co_await sleep_for(1ms);
    co_await h.send(1);
  }(std::move(htx), std::move(ltx), &ticks));
  stop.join_blocking();
  auto s = *a.join_blocking();
  EXPECT_GE(s.ticks, 2);
  EXPECT_EQ(s.order, (std::vector<std::pair<char, int>>{{'h', 1}}));
}

}  // namespace
}  // namespace tamri::runtime::test
