// The link pump on the simulated bus: writes in order, reports handed over, the end of
// the link, stopping, and its thread's name.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "dongle-hid/pump.h"
#include "dongle-protocol/tunnel2.h"
#include "dongle/dongle_fixture.h"
#include "runtime/timer.h"
#include "support/co_assert.h"
#include "support/eventually.h"
#include "support/time_scale.h"

namespace tamri::dongle_test {
using namespace tamri::dongle;
namespace {

using boost::asio::awaitable;
using dongle_hid::LinkPump;
using dongle_hid::PumpItem;
using sim::Bytes;

Bytes request_frame(std::uint8_t opcode, std::uint16_t id) {
  auto frame = dongle_protocol::encode_control_frame(opcode, id, {});
  return Bytes(frame->begin(), frame->end());
}

bool thread_named(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  bool found = false;
  while (auto* entry = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) found = true;
  }
  ::closedir(dir);
  return found;
}

class PumpTest : public ::testing::TestWithParam<NodeForm> {
 protected:
  void SetUp() override {
    bus = sim::SimHidBus::create();
    dongle = sim::SimDongle::create();
    bus->plug(dongle, GetParam());
    backend = backend_on(bus);
    auto link = backend->open_hid_path(default_id(), LinkKind::Control);
    ASSERT_TRUE(link);
    auto started = dongle_hid::spawn_link_pump(std::move(*link), "control");
    ASSERT_TRUE(started);
    pump.emplace(std::move(*started));
  }

  runtime::Runtime rt;
  std::shared_ptr<sim::SimHidBus> bus;
  std::shared_ptr<sim::SimDongle> dongle;
  std::shared_ptr<HidBackend> backend;
  std::optional<LinkPump> pump;
};

TEST_P(PumpTest, WritesInQueueOrderAndHandsOverReports) {
  // The thread names itself as it starts.
  EXPECT_TRUE(test::eventually([] { return thread_named("dongle-control"); }));
  rt.block_on([this]() -> awaitable<void> {
    // Two writes back to back, each answered on its own reply channel, in order.
    auto first = rt.spawn(dongle_hid::pump_write(*pump, request_frame(0x01, 1)));
    auto second = rt.spawn(dongle_hid::pump_write(*pump, request_frame(0x04, 2)));
    auto a = co_await first.join();
    auto b = co_await second.join();
    CO_ASSERT(a && *a && b && *b);
    const auto requests = dongle->requests();
    CO_ASSERT(requests.size() == 2);
    EXPECT_EQ(requests[0].request_id, 1);
    EXPECT_EQ(requests[1].request_id, 2);
    // Both answers arrive on the report channel.
    for (int i = 0; i < 2; ++i) {
      auto item = co_await pump->reports.recv_until(runtime::Clock::now() + scaled(5s));
      CO_ASSERT(item && *item);
      EXPECT_EQ((**item)[0], 0x22);
    }
  }());
}

TEST_P(PumpTest, UnplugEndsTheLink) {
  rt.block_on([this]() -> awaitable<void> {
    bus->unplug(*dongle);
    auto item = co_await pump->reports.recv_until(runtime::Clock::now() + scaled(5s));
    CO_ASSERT(item && !*item);
    EXPECT_EQ(item->error(), LinkError::disconnected());
    auto closed = co_await pump->reports.recv_until(runtime::Clock::now() + scaled(5s));
    EXPECT_EQ(closed.error(), runtime::RecvError::Closed);
    auto frame = request_frame(0x01, 1);
    auto write = co_await dongle_hid::pump_write(*pump, std::move(frame));
    EXPECT_EQ(write.error(), LinkError::disconnected());
    // Stopping a pump that already ended completes.
    co_await dongle_hid::stop_link_pump(*pump);
    co_await dongle_hid::stop_link_pump(*pump);
  }());
}

TEST_P(PumpTest, FailedWriteGoesToTheWriterAndTheReportChannel) {
  rt.block_on([this]() -> awaitable<void> {
    bus->set_short_writes(true);
    auto frame = request_frame(0x01, 1);
    auto write = co_await dongle_hid::pump_write(*pump, std::move(frame));
    EXPECT_EQ(write.error(), LinkError::io("short HID write: 62 of 63"));
    auto item = co_await pump->reports.recv_until(runtime::Clock::now() + scaled(5s));
    CO_ASSERT(item && !*item);
    EXPECT_EQ(item->error(), LinkError::io("short HID write: 62 of 63"));
  }());
}

TEST_P(PumpTest, DroppedReceiverEndsThePumpAtItsNextReport) {
  rt.block_on([this]() -> awaitable<void> {
    { auto dropped = std::move(pump->reports); }
    dongle->emit(Bytes(63, 0x22));
    // Once the pump has ended, writes are refused.
    for (int i = 0; i < 200; ++i) {
      auto frame = request_frame(0x01, 1);
      auto write = co_await dongle_hid::pump_write(*pump, std::move(frame));
      if (!write) {
        EXPECT_EQ(write.error(), LinkError::disconnected());
        co_return;
      }
      co_await runtime::sleep_for(5ms);
    }
    ADD_FAILURE() << "the pump kept running";
  }());
}

TEST_P(PumpTest, StopEndsAPumpWaitingInItsRead) {
  rt.block_on([this]() -> awaitable<void> {
    co_await dongle_hid::stop_link_pump(*pump);
    EXPECT_FALSE(pump->thread.joinable());
    auto frame = request_frame(0x01, 1);
    auto write = co_await dongle_hid::pump_write(*pump, std::move(frame));
    EXPECT_EQ(write.error(), LinkError::disconnected());
  }());
}

TEST_P(PumpTest, AStopWhoseJoinNeverGetsAPoolThreadStillJoinsThePump) {
  // A runtime whose one blocking thread is busy when it shuts down: the join that the
  // stop handed to the pool is dropped unrun, and must still end the pump's thread.
  std::optional<runtime::Runtime> small(std::in_place, runtime::RuntimeOptions{
                                                           .blocking_threads = 1, .shutdown_grace = 10ms});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false};
  small->spawn(runtime::run_blocking([&busy, released] {
    busy = true;
    released.wait();
  }));
  while (!busy) std::this_thread::sleep_for(1ms);
  auto stop = pump->stop;
  small->spawn(dongle_hid::stop_link_pump(*pump));
  // The stop runs on without suspending from its flag to handing the join to the pool.
  while (!stop->load()) std::this_thread::sleep_for(1ms);
  std::thread releaser([&release] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  small.reset();
  releaser.join();
  EXPECT_FALSE(pump->thread.joinable());
  EXPECT_FALSE(thread_named("dongle-control"));
}

TEST_P(PumpTest, ReportsComeThroughWhileWritesKeepTheQueueFull) {
  // The tunnel responder answers each CTRL request; its reports take a millisecond each
  // (scaled: the simulated dongle hands its answers over on a thread of its own, which a
  // busy machine may not run within a bare millisecond), so the queue below stays full
  // for 32 of them. A report waiting after a write is handed over before the next write:
  // half-way through, the earlier answers are already on the report channel rather than
  // held back until the queue runs dry.
  namespace dp = dongle_protocol;
  dongle->tunnel().edit([](auto& p) { p.pace = std::chrono::duration_cast<std::chrono::microseconds>(test::scaled(1ms)); });
  auto link = backend->open_hid_path(default_id(), LinkKind::Tunnel);
  ASSERT_TRUE(link);
  auto started = dongle_hid::spawn_link_pump(std::move(*link), "tunnel");
  ASSERT_TRUE(started);
  auto& tunnel = *started;
  constexpr std::uint32_t kWrites = 32;
  std::vector<runtime::OneShotReceiver<tamri::expected<void, LinkError>>> answers;
  for (std::uint32_t i = 1; i <= kWrites; ++i) {
    dp::TunnelFrame frame;
    const auto request = dp::encode_status_request(i, dp::status_page::core, 0);
    frame.payload.assign(request.begin(), request.end());
    frame.counter = i;
    frame.kind = dp::tunnel_kind::ctrl;
    auto report = dp::encode_tunnel_frame(dp::TunnelDirection::Host, frame);
    ASSERT_TRUE(report);
    auto [tx, rx] = runtime::oneshot<tamri::expected<void, LinkError>>();
    ASSERT_TRUE(tunnel.requests.try_send(dongle_hid::WriteRequest{Bytes(report->begin(), report->end()), std::move(tx)}));
    answers.push_back(std::move(rx));
  }
  std::uint32_t halfway = 0;
  rt.block_on([&]() -> awaitable<void> {
    for (std::uint32_t i = 0; i < kWrites; ++i) {
      auto written = co_await answers[i].recv();
      CO_ASSERT(written && *written);
      if (i + 1 == kWrites / 2)
        while (tunnel.reports.try_recv()) ++halfway;
    }
  }());
  EXPECT_GE(halfway, kWrites / 4);
  EXPECT_TRUE(dongle->tunnel().violations().empty());
}

INSTANTIATE_TEST_SUITE_P(NodeForms, PumpTest, ::testing::Values(NodeForm::Separate, NodeForm::Shared),
                         [](const auto& info) { return info.param == NodeForm::Shared ? "Shared" : "Separate"; });

}  // namespace
}  // namespace tamri::dongle_test
