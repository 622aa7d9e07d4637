// The link pump on the simulated bus: writes in order, reports handed over, the end of
// the link, stopping, and its thread's name; on a recording collection, the order of its
// writes and reads.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dongle-hid/pump.h"
#include "dongle-protocol/v2.h"
#include "dongle/dongle_fixture.h"
#include "runtime/runtime.h"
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
    const auto give_up = runtime::Clock::now() + scaled(10s);
    while (runtime::Clock::now() < give_up) {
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
  // The blocking thread is let go on every way out, so that the runtime's end (which
  // joins it) returns.
  struct Release {
    std::promise<void> promise;
    std::once_flag once;
    void now() {
      std::call_once(once, [this] { promise.set_value(); });
    }
    ~Release() { now(); }
  } release;
  auto released = release.promise.get_future().share();
  std::atomic<bool> busy{false};
  small->spawn(runtime::run_blocking([&busy, released] {
    busy = true;
    released.wait();
  }));
  ASSERT_TRUE(test::eventually([&] { return busy.load(); }));
  auto stop = pump->stop;
  small->spawn(dongle_hid::stop_link_pump(*pump));
  // The stop runs on without suspending from its flag to handing the join to the pool.
  ASSERT_TRUE(test::eventually([&] { return stop->load(); }));
  std::jthread releaser([&release] {
    std::this_thread::sleep_for(scaled(50ms));  // while the runtime ends
    release.now();
  });
  small.reset();
  releaser.join();
  EXPECT_FALSE(pump->thread.joinable());
  EXPECT_FALSE(thread_named("dongle-control"));
}

// A collection that records what the pump does with it, in order: "write N" (N the
// report's second byte) and "read W" (W the read's wait in milliseconds). Writes can be
// held until the test lets them go; reads hand over what the test put in the inbox.
struct RecordedCalls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::deque<Bytes> inbox;
  bool hold_writes = false;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool recorded(const std::string& call) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};

class RecordingDevice final : public dongle_hid::RawHidDevice {
 public:
  explicit RecordingDevice(std::shared_ptr<RecordedCalls> record) : record_(std::move(record)) {}

  tamri::expected<std::size_t, LinkError> write(std::span<const std::uint8_t> report) override {
    std::unique_lock lock(record_->mutex);
    record_->calls.push_back("write " + std::to_string(report[1]));
    record_->changed.notify_all();
    record_->changed.wait(lock, [this] { return !record_->hold_writes; });
    return report.size();
  }
  tamri::expected<std::size_t, LinkError> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    std::unique_lock lock(record_->mutex);
    record_->calls.push_back("read " + std::to_string(timeout_ms));
    record_->changed.notify_all();
    record_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !record_->inbox.empty(); });
    if (record_->inbox.empty()) return std::size_t{0};
    const Bytes report = std::move(record_->inbox.front());
    record_->inbox.pop_front();
    const std::size_t n = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), n, buffer.begin());
    return n;
  }
  tamri::expected<std::size_t, LinkError> send_feature_report(std::span<const std::uint8_t> report) override {
    return report.size();
  }
  std::optional<std::vector<std::uint8_t>> report_descriptor() override { return std::nullopt; }

 private:
  std::shared_ptr<RecordedCalls> record_;
};

TEST(PumpLoop, QueuedWritesGoBeforeTheNextReadAndEveryReadWaitsItsReadWait) {
  auto record = std::make_shared<RecordedCalls>();
  record->hold_writes = true;
  auto started = dongle_hid::spawn_link_pump(dongle_hid::HidLink(std::make_unique<RecordingDevice>(record), 0x24),
                                             "recording");
  ASSERT_TRUE(started);
  auto& pump = *started;
  // The held writes go on every way out, so that the pump's end (which joins it) returns.
  struct LetWritesGo {
    RecordedCalls& record;
    ~LetWritesGo() {
      {
        std::lock_guard lock(record.mutex);
        record.hold_writes = false;
      }
      record.changed.notify_all();
    }
  } let_writes_go{*record};
  auto write = [&pump](std::uint8_t n) {
    Bytes report(63, 0);
    report[0] = 0x23;
    report[1] = n;
    auto [tx, rx] = runtime::oneshot<tamri::expected<void, LinkError>>();
    EXPECT_TRUE(pump.requests.try_send(dongle_hid::WriteRequest{std::move(report), std::move(tx)}));
    return std::move(rx);
  };
  // An idle pump sits in its reads. The first write is held while two more are queued
  // behind it and a report waits to be read.
  ASSERT_TRUE(test::eventually([&] { return record->recorded("read 8"); }));
  std::vector<runtime::OneShotReceiver<tamri::expected<void, LinkError>>> answers;
  answers.push_back(write(1));
  ASSERT_TRUE(test::eventually([&] { return record->recorded("write 1"); }));
  answers.push_back(write(2));
  answers.push_back(write(3));
  {
    std::lock_guard lock(record->mutex);
    Bytes report(63, 0);
    report[0] = 0x24;
    record->inbox.push_back(std::move(report));
    record->hold_writes = false;
  }
  record->changed.notify_all();
  runtime::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    for (auto& answer : answers) {
      auto written = co_await answer.recv();
      CO_ASSERT(written && *written);
    }
    auto item = co_await pump.reports.recv_until(runtime::Clock::now() + scaled(5s));
    CO_ASSERT(item && *item);
    EXPECT_EQ((**item)[0], 0x24);
  }());
  auto calls = record->snapshot();
  const auto first = std::find(calls.begin(), calls.end(), "write 1");
  ASSERT_GE(calls.end() - first, 4);
  EXPECT_EQ(std::vector<std::string>(first, first + 4),
            (std::vector<std::string>{"write 1", "write 2", "write 3", "read 8"}))
      << "no read between queued writes";
  std::set<std::string> reads;
  for (const auto& call : calls)
    if (call.rfind("read ", 0) == 0) reads.insert(call);
  EXPECT_EQ(reads, std::set<std::string>{"read 8"}) << "every read waits the read wait";
  rt.block_on(dongle_hid::stop_link_pump(pump));
}

INSTANTIATE_TEST_SUITE_P(NodeForms, PumpTest, ::testing::Values(NodeForm::Separate, NodeForm::Shared),
                         [](const auto& info) { return info.param == NodeForm::Shared ? "Shared" : "Separate"; });

}  // namespace
}  // namespace tamri::dongle_test
