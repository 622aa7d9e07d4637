// The runtime, spawned tasks and their handles, run_blocking and the time helpers.
#include "test_support.h"

#include "support/eventually.h"
#include "support/live_tasks.h"
#include "support/time_scale.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamri::runtime::test {
namespace {

awaitable<int> answer(int v) {
  co_await sleep_for(1ms);
  co_return v;
}

awaitable<int> thrower() {
  co_await sleep_for(0ms);
  throw std::runtime_error("boom");
}

awaitable<void> forever(Notify never) { co_await never.wait(); }

TEST_F(RuntimeTest, SpawnFromAnyThreadAndJoin) {
  auto h = rt.spawn(answer(7));  // from the test thread
  EXPECT_EQ(run(h.join()), (JoinResult<int>(7)));
  EXPECT_TRUE(h.is_finished());

  // From inside a task, with the free spawn() of the current runtime.
  auto nested = [](Runtime* rt) -> awaitable<int> {
    EXPECT_EQ(Runtime::current(), rt);
    auto a = spawn(answer(1));
    auto b = spawn(answer(2));
    co_return *co_await a.join() + *co_await b.join();
  };
  EXPECT_EQ(run(nested(&rt)), 3);
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST_F(RuntimeTest, SpawnedLambdaKeepsItsCaptures) {
  auto body = []() -> awaitable<std::string> {
    std::string word = "kept";
    // The lambda is a temporary: spawn must hold it while the task runs.
    auto h = spawn([word]() -> awaitable<std::string> {
      co_await sleep_for(1ms);
      co_return word + "!";
    });
    co_return *co_await h.join();
  };
  EXPECT_EQ(run(body()), "kept!");
}

TEST_F(RuntimeTest, SpawnNeverRunsInline) {
  auto body = []() -> awaitable<bool> {
    bool started = false;
    auto task = [](bool* flag) -> awaitable<void> {
      *flag = true;
      co_return;
    };
    auto h = spawn(task(&started));
    const bool inline_start = started;
    co_await h.join();
    co_return !inline_start && started;
  };
  EXPECT_TRUE(run(body()));
}

TEST_F(RuntimeTest, DiedTaskReportsItsException) {
  auto r = rt.block_on(thrower());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kind == JoinError::Kind::Died);
  EXPECT_EQ(r.error().detail, "boom");
}

TEST_F(RuntimeTest, JoinTakesTheOutcomeOnce) {
  auto h = rt.spawn(answer(5));
  EXPECT_EQ(*h.join_blocking(), 5);
  auto again = h.join_blocking();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().kind == JoinError::Kind::Died);
}

// Abort must end a task at whatever it waits on: each case builds one such wait.
struct WaitCase {
  const char* name;
  std::function<awaitable<void>()> make;
};

// Holds the blocking call of the run_blocking case until the test is over.
std::atomic<bool> release_blocking{false};

class AbortedWait : public RuntimeTest, public ::testing::WithParamInterface<WaitCase> {
 protected:
  void SetUp() override { release_blocking = false; }
  void TearDown() override { release_blocking = true; }
};

TEST_P(AbortedWait, WakesAndEndsCancelled) {
  auto h = rt.spawn(GetParam().make());
  run(settle());
  EXPECT_FALSE(h.is_finished());
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled()) << r.error().detail;
}

// Each wait keeps what it waits on alive inside its own frame.
INSTANTIATE_TEST_SUITE_P(
    Primitives, AbortedWait,
    ::testing::Values(
        WaitCase{"channel_recv",
                 [] {
                   return []() -> awaitable<void> {
                     auto [tx, rx] = channel<int>(1);
                     co_await rx.recv();
                   }();
                 }},
        WaitCase{"channel_send_full",
                 [] {
                   return []() -> awaitable<void> {
                     auto [tx, rx] = channel<int>(1);
                     co_await tx.send(1);
                     co_await tx.send(2);
                   }();
                 }},
        WaitCase{"sleep", [] { return sleep_for(1h); }},
        WaitCase{"notify", [] { return forever(Notify()); }},
        WaitCase{"notify_deadline",
                 [] {
                   return []() -> awaitable<void> { co_await Notify().wait_for(1h); }();
                 }},
        WaitCase{"oneshot",
                 [] {
                   return []() -> awaitable<void> {
                     auto [tx, rx] = oneshot<int>();
                     co_await rx.recv();
                   }();
                 }},
        WaitCase{"watch",
                 [] {
                   return []() -> awaitable<void> {
                     auto [tx, rx] = watch<int>(0);
                     co_await rx.changed();
                   }();
                 }},
        WaitCase{"broadcast",
                 [] {
                   return []() -> awaitable<void> {
                     auto [tx, rx] = broadcast<int>(4);
                     co_await rx.recv();
                   }();
                 }},
        WaitCase{"mutex",
                 [] {
                   return []() -> awaitable<void> {
                     Mutex<> m;
                     auto held = co_await m.lock();
                     co_await m.lock();
                   }();
                 }},
        WaitCase{"join",
                 [] {
                   return []() -> awaitable<void> {
                     auto other = spawn(sleep_for(1h));
                     co_await other.join();
                   }();
                 }},
        WaitCase{"run_blocking",
                 [] {
                   return []() -> awaitable<void> {
                     co_await run_blocking([] {
                       while (!release_blocking) std::this_thread::sleep_for(1ms);
                     });
                   }();
                 }},
        WaitCase{"timeout",
                 [] {
                   return []() -> awaitable<void> { co_await timeout(1h, sleep_for(1h)); }();
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, AbortBeforeStartAndAfterEnd) {
  // Hold the runtime thread so the task cannot start before the abort.
  std::promise<void> gate;
  boost::asio::post(rt.executor(), [opened = gate.get_future().share()] { opened.wait(); });
  auto early = rt.spawn(answer(1));
  early.abort();
  gate.set_value();
  auto r = early.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled());

  auto done = rt.spawn(answer(2));
  ASSERT_TRUE(tamri::test::eventually([&] { return done.is_finished(); }));
  done.abort();
  EXPECT_EQ(*done.join_blocking(), 2);
}

TEST_F(RuntimeTest, DroppedHandleDetaches) {
  auto [tx, rx] = oneshot<int>();
  auto task = [](OneShotSender<int> tx) -> awaitable<void> {
    co_await sleep_for(2ms);
    tx.send(9);
  };
  { auto h = rt.spawn(task(std::move(tx))); }
  auto wait = [](OneShotReceiver<int> rx) -> awaitable<int> { co_return *co_await rx.recv(); };
  EXPECT_EQ(run(wait(std::move(rx))), 9);
}

TEST_F(RuntimeTest, TimedOutJoinKeepsTheOutcome) {
  auto body = []() -> awaitable<bool> {
    auto h = spawn([]() -> awaitable<int> {
      co_await sleep_for(tamri::test::scaled(200ms));  // long after the zero limit has run out
      co_return 3;
    }());
    auto first = co_await timeout(0ms, h.join());
    EXPECT_FALSE(first);
    auto second = co_await h.join();
    co_return second && *second == 3;
  };
  EXPECT_TRUE(run(body()));
}

TEST_F(RuntimeTest, TimeoutGivesTheValueOrTimedOut) {
  auto body = []() -> awaitable<void> {
    auto fast = co_await timeout(1h, answer(4));
    EXPECT_EQ(fast, (expected<int, TimedOut>(4)));
    auto slow = co_await timeout(1ms, sleep_for(1h));
    EXPECT_FALSE(slow);
  };
  run(body());
}

// An operation that fails by an exception is no slow one: the exception ends the wait
// at once instead of turning into TimedOut when the limit has passed.
TEST_F(RuntimeTest, TimeoutPassesAnExceptionOnAtOnce) {
  auto failing = []() -> awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("broken");
  };
  const auto began = Clock::now();
  auto r = rt.block_on([](auto failing) -> awaitable<expected<int, TimedOut>> {
    co_return co_await timeout(10s, failing());
  }(failing));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kind == JoinError::Kind::Died);
  EXPECT_EQ(r.error().detail, "broken");
  auto v = rt.block_on([]() -> awaitable<expected<void, TimedOut>> {
    co_return co_await timeout(10s, []() -> awaitable<void> {
      throw std::runtime_error("broken too");
      co_return;
    }());
  }());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().detail, "broken too");
  EXPECT_LT(Clock::now() - began, 10s) << "not waited out to the limit";
}

TEST_F(RuntimeTest, RunBlockingRunsOffTheLoopAndComesBack) {
  auto body = [](Runtime* rt) -> awaitable<void> {
    const auto loop = std::this_thread::get_id();
    auto pool = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(pool, loop);
    EXPECT_EQ(Runtime::current(), rt);  // back on the runtime's thread
    co_await run_blocking([] {});  // void works too
  };
  run(body(&rt));

  auto r = rt.block_on(run_blocking([]() -> int { throw std::runtime_error("disk"); }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kind == JoinError::Kind::Died);
  EXPECT_EQ(r.error().detail, "disk");
}

TEST(RuntimeStop, CancelsEveryLiveTask) {
  Runtime rt;
  Notify never;
  auto a = rt.spawn(forever(never));
  auto b = rt.spawn([](Notify n) -> awaitable<void> {
    // A task that starts another while it unwinds is stopped too.
    struct Respawn {
      Notify n;
      ~Respawn() { spawn(forever(n)); }
    } respawn{n};
    co_await n.wait();
  }(never));
  rt.stop();
  EXPECT_TRUE(a.is_finished());
  EXPECT_TRUE(b.is_finished());
  EXPECT_EQ(tamri::test::live_tasks(rt), 0u);
  rt.stop();  // idempotent
}

TEST(RuntimeStop, ATaskWaitingOnABlockingCallThatNeverRanGoesWithTheRuntime) {
  // The pool's one thread is busy and the loop is held while the runtime stops: the abort
  // reaches neither waiting task; the busy call ends after the loop stopped, and the pool
  // drops the queued call unrun. Both tasks' frames must still be destroyed with the
  // runtime, not kept alive by their waits.
  std::optional<Runtime> rt(std::in_place, RuntimeOptions{.blocking_threads = 1, .shutdown_grace = 10ms});
  auto& loop = static_cast<boost::asio::io_context&>(boost::asio::query(rt->executor(), boost::asio::execution::context));
  auto until_stopped = [&loop] {
    while (!loop.stopped()) std::this_thread::sleep_for(1ms);
  };
  // The coroutine's frame holds `frame` until it ends.
  auto waiting = [](std::shared_ptr<int> /*frame*/, std::function<void()> call) -> awaitable<void> {
    co_await run_blocking(std::move(call));
  };
  auto busy_frame = std::make_shared<int>(0), queued_frame = std::make_shared<int>(0);
  std::weak_ptr<int> busy_gone = busy_frame, queued_gone = queued_frame;
  std::atomic<bool> busy{false};
  rt->spawn(waiting(std::move(busy_frame), [&busy, until_stopped] {
    busy = true;
    until_stopped();
  }));
  ASSERT_TRUE(tamri::test::eventually([&] { return busy.load(); }));
  rt->spawn(waiting(std::move(queued_frame), [] {}));  // queued behind the busy call
  // A task started after it runs once it has parked.
  std::promise<void> parked;
  rt->spawn([](std::promise<void>* parked) -> awaitable<void> {
    parked->set_value();
    co_return;
  }(&parked));
  parked.get_future().wait();
  // Posted after the queued task parked, this holds the loop until the runtime stopped it.
  boost::asio::post(rt->executor(), until_stopped);
  rt.reset();
  EXPECT_TRUE(busy_gone.expired()) << "the frame of the task whose call ended after the loop stopped outlived it";
  EXPECT_TRUE(queued_gone.expired()) << "the frame of the task whose call never ran outlived its runtime";
}

// A call that never ends by itself: it runs until `release` is set. It holds both flags
// itself, as it may still run after the test has ended.
awaitable<void> wait_on_a_stuck_call(std::shared_ptr<std::atomic<bool>> started,
                                     std::shared_ptr<std::atomic<bool>> release) {
  co_await run_blocking([started, release] {
    *started = true;
    while (!*release) std::this_thread::sleep_for(1ms);
  });
}

// The same on the network pool.
awaitable<void> wait_on_a_stuck_server(std::shared_ptr<std::atomic<bool>> started,
                                       std::shared_ptr<std::atomic<bool>> release) {
  co_await run_network([started, release] {
    *started = true;
    while (!*release) std::this_thread::sleep_for(1ms);
  });
}

TEST(RuntimeStop, ABlockingCallThatOutlastsTheBlockingGraceIsLeftBehindAndNamed) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Were the stop to wait for the call, it would wait this long.
  std::jthread release_later([release] {
    const auto until = std::chrono::steady_clock::now() + tamri::test::scaled(std::chrono::seconds(5));
    while (!*release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    *release = true;
  });
  // The aborted tasks unwind well within the stop's grace (a task that had not would never
  // finish, and its join below would wait for ever); the calls outlast the pools' grace.
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.shutdown_grace = tamri::test::scaled(std::chrono::milliseconds(1000)),
                                                     .blocking_grace = tamri::test::scaled(std::chrono::milliseconds(50))});
  auto waiting = rt->spawn(wait_on_a_stuck_call(started, release));
  auto network_started = std::make_shared<std::atomic<bool>>(false);
  auto on_network = rt->spawn(wait_on_a_stuck_server(network_started, release));
  ASSERT_TRUE(tamri::test::eventually([&] { return *started && *network_started; }));
  rt->stop();
  EXPECT_FALSE(*release) << "the stop waited for the call";
  // Both pools' calls, named, after one grace.
  EXPECT_EQ(rt->left_behind(), (std::vector<std::string>{"tamri::runtime::test::wait_on_a_stuck_call",
                                                         "tamri::runtime::test::wait_on_a_stuck_server"}));
  // The waiting tasks are gone, so the calls' ends, whenever they come, reach nothing.
  EXPECT_TRUE(waiting.join_blocking().error().cancelled());
  EXPECT_TRUE(on_network.join_blocking().error().cancelled());
  *release = true;
  release_later.join();
  rt.reset();
}

}  // namespace
}  // namespace tamri::runtime::test
