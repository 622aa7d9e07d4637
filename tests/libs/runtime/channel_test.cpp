// The multi-producer channel and the one-shot.
#include "test_support.h"

#include <memory>
#include <thread>
#include <vector>

namespace tamri::runtime::test {
namespace {

TEST_F(RuntimeTest, BoundedChannelAppliesBackPressureInOrder) {
  auto body = []() -> awaitable<void> {
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    // A coroutine cannot contain the plain return inside gtest's ASSERT macros, so fatal checks in
    // these bodies use CO_ASSERT.
    CO_ASSERT(!full);
    EXPECT_TRUE(full.error().full());
    EXPECT_EQ(full.error().value, 3);

    // Two senders wait for room; they get in in the order they came.
    auto sender = [](Sender<int> tx, int v) -> awaitable<bool> { co_return bool(co_await tx.send(v)); };
    // Sender and value are parameters because a coroutine copies its parameters into its own
    // frame, where they outlive the call that started it.
    auto s3 = spawn(sender(tx, 3));
    // Lets the first sender reach its wait before the second is spawned; otherwise their order in
    // the queue would be left to chance.
    co_await settle();
    auto s4 = spawn(sender(tx, 4));
    co_await settle();
    EXPECT_FALSE(s3.is_finished());
    EXPECT_FALSE(s4.is_finished());
    // A try_send does not jump the queue.
    EXPECT_FALSE(tx.try_send(5));

    std::vector<int> got;
    // Four values come out of a buffer of two: each receive frees a place that a waiting sender
    // then fills.
    for (int i = 0; i < 4; ++i) got.push_back(*co_await rx.recv());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(*co_await s3.join());
    EXPECT_TRUE(*co_await s4.join());
    // Empty and not Closed, because tx is still alive.
    EXPECT_EQ(rx.try_recv(), (expected<int, TryRecvError>(unexpected(TryRecvError::Empty))));
  };
  run(body());
}

TEST_F(RuntimeTest, ClosesWhenTheLastSenderGoesAfterDraining) {
  auto body = []() -> awaitable<void> {
    auto [tx, rx] = channel<int>(8);
    auto weak = tx.downgrade();
    {
      // The copy ends with this block, but the channel stays open as tx remains.
      auto copy = tx;
      co_await copy.send(1);
    }
    co_await tx.send(2);
    auto upgraded = weak.upgrade();  // a strong sender again: keeps it open
    CO_ASSERT(upgraded);
    { auto gone = std::move(tx); }
    co_await upgraded->send(3);
    upgraded.reset();  // the last strong one; the weak sender does not count

    // All senders are gone by now, yet the three buffered values still come out in order. Closed
    // is reported only after them.
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(*co_await rx.recv(), 2);
    EXPECT_EQ(*co_await rx.recv(), 3);
    EXPECT_EQ(co_await rx.recv(), (expected<int, RecvError>(unexpected(RecvError::Closed))));
    EXPECT_EQ(rx.try_recv(), (expected<int, TryRecvError>(unexpected(TryRecvError::Closed))));
    // A weak sender cannot reopen a channel once the last strong one is gone.
    EXPECT_FALSE(weak.upgrade());
  };
  run(body());
}

TEST_F(RuntimeTest, WaitingReceiverSeesTheClose) {
  auto body = []() -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    auto reader = [](Receiver<int> rx) -> awaitable<expected<int, RecvError>> { co_return co_await rx.recv(); };
    auto h = spawn(reader(std::move(rx)));
    // Gives the reader time to block, so the close has to wake it and is not just found on
    // arrival.
    co_await settle();
    { auto gone = std::move(tx); }
    auto r = co_await h.join();
    EXPECT_EQ(*r, (expected<int, RecvError>(unexpected(RecvError::Closed))));
  };
  run(body());
}

TEST_F(RuntimeTest, DroppedReceiverFailsWaitingSendersAndDestroysBuffer) {
  auto body = []() -> awaitable<void> {
    // The counter is shared by all Tracked objects, so it is set to 0 before this test counts on
    // it.
    Tracked::alive = 0;
    auto [tx, rx] = channel<std::unique_ptr<Tracked>>(2);
    co_await tx.send(std::make_unique<Tracked>(1));
    co_await tx.send(std::make_unique<Tracked>(2));
    auto sender = [](Sender<std::unique_ptr<Tracked>> tx) -> awaitable<int> {
      auto r = co_await tx.send(std::make_unique<Tracked>(3));
      // The value comes back with the error.
      co_return r ? -1 : r.error().value->id;
    };
    auto blocked = spawn(sender(tx));
    co_await settle();
    EXPECT_FALSE(blocked.is_finished());
    // Two in the buffer and one held by the waiting sender.
    EXPECT_EQ(Tracked::alive, 3);
    { auto gone = std::move(rx); }
    EXPECT_EQ(Tracked::alive, 1);  // the buffered two are destroyed, the waiting one is returned
    EXPECT_EQ(*co_await blocked.join(), 3);
    // The returned third value died with the sender's coroutine once its id was read.
    EXPECT_EQ(Tracked::alive, 0);
    EXPECT_TRUE(tx.is_closed());
    auto late = tx.try_send(std::make_unique<Tracked>(4));
    CO_ASSERT(!late);
    EXPECT_TRUE(late.error().closed());
    auto r = co_await tx.send(std::make_unique<Tracked>(5));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().value->id, 5);
  };
  run(body());
}

TEST_F(RuntimeTest, AbortedSenderLeavesTheQueue) {
  auto body = []() -> awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    co_await tx.send(1);
    auto sender = [](Sender<int> tx, int v) -> awaitable<void> { co_await tx.send(v); };
    auto a = spawn(sender(tx, 2));
    co_await settle();
    auto b = spawn(sender(tx, 3));
    co_await settle();
    // The waiting send has to give up its place, or its 2 would be delivered ahead of the 3 when
    // room appears.
    a.abort();
    EXPECT_TRUE((co_await a.join()).error().cancelled());
    EXPECT_EQ(*co_await rx.recv(), 1);
    EXPECT_EQ(*co_await rx.recv(), 3);  // the aborted sender's 2 never arrives
    co_await b.join();
  };
  run(body());
}

TEST_F(RuntimeTest, RecvUntilTimesOutWithoutLosingLaterItems) {
  auto body = []() -> awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    auto r = co_await rx.recv_until(Clock::now() + 1ms);
    EXPECT_EQ(r, (expected<int, RecvError>(unexpected(RecvError::TimedOut))));
    co_await tx.send(6);
    // The hour is never waited for: the value is already there, and the earlier timeout left the
    // receiver usable.
    EXPECT_EQ(*co_await rx.recv_until(Clock::now() + 1h), 6);
  };
  run(body());
}

TEST_F(RuntimeTest, ManyProducersFromTasksAndThreads) {
  constexpr int per_producer = 500;
  // Room for 4 against 2000 messages makes the producers run into a full channel again and again.
  auto [tx, rx] = channel<std::pair<int, int>>(4);
  auto producer = [](Sender<std::pair<int, int>> tx, int who) -> awaitable<void> {
    for (int i = 0; i < per_producer; ++i) co_await tx.send(std::pair(who, i));
  };
  auto consumer = [](Receiver<std::pair<int, int>> rx) -> awaitable<std::vector<int>> {
    // One expected number per producer. Order is checked only within a producer, as messages of
    // different ones may mix freely.
    std::vector<int> next(4, 0);
    while (auto m = co_await rx.recv()) {
      EXPECT_EQ(m->second, next[m->first]) << "producer " << m->first << " out of order";
      next[m->first] = m->second + 1;
    }
    co_return next;
  };
  auto reader = rt.spawn(consumer(std::move(rx)));
  rt.spawn(producer(tx, 0));
  rt.spawn(producer(tx, 1));
  // Plain threads cannot await: they retry try_send.
  std::vector<std::jthread> threads;
  // Each thread gets its own copy of the sender, which goes away when the thread ends.
  for (int who : {2, 3})
    threads.emplace_back([tx = tx, who]() mutable {
      // The message is built outside the retry loop, so a full channel repeats the same one and
      // the order holds.
      for (int i = 0; i < per_producer; ++i) {
        std::pair<int, int> m{who, i};
        while (!tx.try_send(m)) std::this_thread::yield();
      }
    });
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();
  // The reader finishes only after the last sender is gone, which is why the local tx is given up
  // above. Were it kept, this join would wait forever. Each producer's count must end at 500.
  EXPECT_EQ(*reader.join_blocking(), (std::vector<int>(4, per_producer)));
}

TEST_F(RuntimeTest, OneShotDeliversOrReportsTheMissingSide) {
  auto body = []() -> awaitable<void> {
    {
      auto [tx, rx] = oneshot<int>();
      auto late = [](OneShotSender<int> tx) -> awaitable<void> {
        co_await sleep_for(1ms);
        EXPECT_TRUE(tx.send(1));
      };
      spawn(late(std::move(tx)));
      EXPECT_EQ(*co_await rx.recv(), 1);
      // A one-shot carries one value, so a second receive finds it closed.
      EXPECT_EQ(co_await rx.recv(), (expected<int, RecvError>(unexpected(RecvError::Closed))));
    }
    {
      // Dropped sender: the waiting receiver wakes with Closed.
      auto [tx, rx] = oneshot<int>();
      auto drop = [](OneShotSender<int> tx) -> awaitable<void> {
        co_await sleep_for(1ms);
        auto gone = std::move(tx);
      };
      spawn(drop(std::move(tx)));
      EXPECT_EQ(co_await rx.recv(), (expected<int, RecvError>(unexpected(RecvError::Closed))));
    }
    {
      // Dropped receiver: the send fails and gives the value back.
      auto [tx, rx] = oneshot<std::unique_ptr<int>>();
      EXPECT_FALSE(tx.is_closed());
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      auto r = tx.send(std::make_unique<int>(5));
      CO_ASSERT(!r);
      EXPECT_EQ(*r.error().value, 5);
    }
    {
      // A timed-out wait leaves the later value in place.
      auto [tx, rx] = oneshot<int>();
      // The sender is alive but silent, so the wait ends by its deadline and not with Closed.
      EXPECT_EQ(co_await rx.recv_until(Clock::now() + 1ms),
                (expected<int, RecvError>(unexpected(RecvError::TimedOut))));
      EXPECT_EQ(rx.try_recv(), (expected<int, TryRecvError>(unexpected(TryRecvError::Empty))));
      tx.send(2);
      EXPECT_EQ(*rx.try_recv(), 2);
    }
  };
  run(body());
}

TEST_F(RuntimeTest, OneShotFromAnotherThread) {
  auto [tx, rx] = oneshot<int>();
  auto wait = [](OneShotReceiver<int> rx) -> awaitable<int> { co_return *co_await rx.recv(); };
  auto h = rt.spawn(wait(std::move(rx)));
  // The sender moves into a plain thread, which can call send because it does not have to be
  // awaited.
  std::jthread t([tx = std::move(tx)]() mutable { tx.send(42); });
  t.join();
  // The test body is no coroutine, so it blocks for the result instead of awaiting it.
  EXPECT_EQ(*h.join_blocking(), 42);
}

}  // namespace
}  // namespace tamri::runtime::test
