// The headset update driver against the simulated headset, through a session's lease and
// its post-reboot reconnect, at scaled time: the whole road, the driver's own failures,
// fault injection at every step, the packet trace, and the driver's timers.
#include "gaia_runtime/dfu.h"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <mutex>
#include <variant>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "core/debug_text.h"
#include "runtime/timer.h"
#include "session/lease.h"
#include "session/session_fixture.h"
#include "support/co_assert.h"

namespace tamri::gaia_runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using session::test::SessionTest;
using tamri::test::scaled;
namespace ev = upgrade_event;

std::vector<std::uint8_t> test_image(std::size_t n) {
  std::vector<std::uint8_t> image(n);
  std::uint32_t x = 12345;
  for (auto& b : image) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return image;
}

class RecordingEvents final : public UpgradeEventSink {
 public:
  // Answers the page's questions as the confirm command would (proceed, or refuse).
  std::optional<runtime::Sender<DriverMessage>> answer_with;
  bool proceed = true;

  awaitable<void> deliver(UpgradeEvent event) override {
    if (auto* c = std::get_if<ev::Confirm>(&event); c && answer_with)
      (void)answer_with->try_send(driver_message::Confirm{c->kind, proceed});
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    co_return;
  }
  std::vector<UpgradeEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "phase rebooting", "confirm battery_low", "completed", "failed link_lost: …"
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (auto* p = std::get_if<ev::Phase>(&e)) {
        out.push_back("phase " + p->stage);
      } else if (auto* p = std::get_if<ev::Confirm>(&e)) {
        out.push_back("confirm " + std::string(protocol::confirm_kind_name(p->kind)));
      } else if (std::holds_alternative<ev::Completed>(e)) {
        out.push_back("completed");
      } else if (auto* p = std::get_if<ev::Failed>(&e)) {
        out.push_back("failed " + p->reason + (p->detail ? ": " + *p->detail : ""));
      }
    }
    return out;
  }
  std::string last() const {
    auto all = summary();
    return all.empty() ? std::string() : all.back();
  }
  int terminal_count() const {
    int n = 0;
    for (const auto& e : events()) n += std::holds_alternative<ev::Completed>(e) || std::holds_alternative<ev::Failed>(e);
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UpgradeEvent> events_;
};

// A link the test plays by hand: it records the frames written (or never completes a
// write), and the test feeds the incoming side.
class HandLink final : public transport::HeadsetLink {
 public:
  bool hang = false;
  std::vector<std::vector<std::uint8_t>> sent;
  awaitable<tamri::expected<void, transport::TransportError>> send(std::span<const std::uint8_t> bytes) override {
    if (hang) co_await runtime::sleep_for(1h);
    sent.emplace_back(bytes.begin(), bytes.end());
    co_return tamri::expected<void, transport::TransportError>{};
  }
  awaitable<tamri::expected<void, transport::TransportError>> close() override {
    co_return tamri::expected<void, transport::TransportError>{};
  }
  std::optional<std::size_t> max_payload() const override { return std::nullopt; }
  std::shared_ptr<transport::UpgradeStream> upgrade_stream() const override { return nullptr; }
};

// Scaled by update() with the machine's time scale. Each far above the simulated headset's
// answer times; a case that expects one of them to run out shortens it.
struct Waits {
  Duration no_progress = 10s;
  Duration abort = 5s;
  Duration write = 5s;
  Duration reconnect = 10s;
};

class DfuTest : public SessionTest {
 protected:
  struct Running {
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::optional<runtime::Sender<DriverMessage>> answers;
    runtime::Notify abort;
  };

  // A session on the simulated headset with `script`, its lease, and the driver over it
  // until the driver ends.
  Running update(sim::UpgradeScript script, Waits waits = {}, std::uint32_t chunk = 100,
                 std::function<void(Running&, sim::SimHeadset&)> during = {}) {
    waits.no_progress = scaled(waits.no_progress);
    waits.abort = scaled(waits.abort);
    waits.write = scaled(waits.write);
    waits.reconnect = scaled(waits.reconnect);
    auto session_options = session::test::fast_options();
    session_options.post_reboot_window =
        std::chrono::duration_cast<std::chrono::milliseconds>(waits.reconnect) + scaled(500ms);
    auto started = start({}, session_options);
    started.sim->script_upgrade(script);
    Running running;
    run([](SessionTest::Started& s, Running& r, const sim::UpgradeScript& script, Waits waits, std::uint32_t chunk,
           std::function<void(Running&, sim::SimHeadset&)> during) -> awaitable<void> {
      CO_ASSERT(co_await session::test::wait_for_state(s.handle.status, session::SessionState::Kind::Ready));
      auto grant = co_await session::begin_lease(s.handle.commands);
      CO_ASSERT(grant.has_value());
      auto executor = co_await boost::asio::this_coro::executor;
      auto leased = session::link_lease_from_grant(executor, s.handle.commands, std::move(*grant));
      auto protocol_state = protocol::new_upgrade_protocol(firmware_id(script.image), chunk);
      protocol_state.total_size = static_cast<std::uint32_t>(script.image.size());
      auto channel = runtime::channel<DriverMessage>(kDriverMessageCapacity);
      auto context = new_dfu_context(protocol_state, leased.link,
                                     std::make_shared<const std::vector<std::uint8_t>>(script.image), channel.first);
      context.no_progress_timeout = waits.no_progress;
      context.abort_timeout = waits.abort;
      context.write_timeout = waits.write;
      context.reconnect_timeout = waits.reconnect;
      context.abort = r.abort;
      r.answers.emplace(channel.first);
      r.events->answer_with.emplace(channel.first);
      auto task = runtime::spawn(executor, run_dfu(std::move(context), std::move(leased.incoming), std::move(channel.second),
                                                   r.events, leased.reopener));
      if (during) during(r, *s.sim);
      (void)co_await task.join();
    }(started, running, script, waits, chunk, during));
    sim_ = started.sim;
    run(session::stop_session(std::move(started.handle), session::test::stop_limit()));
    return running;
  }

  static std::uint32_t firmware_id(const std::vector<std::uint8_t>& image);

  sim::UpgradeScript script(std::size_t size = 2500) {
    sim::UpgradeScript s;
    s.image = test_image(size);
    s.request_size = 1000;
    s.validation_polls = 2;
    s.reboot_down = 60ms;
    return s;
  }

  std::shared_ptr<sim::SimHeadset> sim_;
};

}  // namespace
}  // namespace tamri::gaia_runtime

#include "firmware/upgrade_file.h"

namespace tamri::gaia_runtime {
namespace {

std::uint32_t DfuTest::firmware_id(const std::vector<std::uint8_t>& image) { return firmware::upgrade_file_id(image); }

TEST_F(DfuTest, TheWholeRoadThroughTheRebootToTheCommit) {
  auto s = script();
  auto r = update(s);
  EXPECT_EQ(r.events->summary(), (std::vector<std::string>{"phase rebooting", "phase reconnecting", "phase committing",
                                                           "phase committing", "completed"}));
  const auto record = sim_->upgrade_record();
  EXPECT_TRUE(record.committed_whole) << ::testing::PrintToString(record.data_errors);
  EXPECT_EQ(sim_->refusals(), std::vector<std::string>{}) << "every request and update packet fit its layout";
  EXPECT_EQ(record.reboots, 1);
  EXPECT_EQ(record.data_requests, 3);
  // Progress rises to 100 and never past it.
  std::uint32_t last = 0;
  for (const auto& e : r.events->events())
    if (auto* p = std::get_if<ev::Progress>(&e)) {
      EXPECT_LE(p->percent, 100u);
      EXPECT_EQ(p->total, 2500u);
      last = p->percent;
    }
  EXPECT_EQ(last, 100u);
  EXPECT_EQ(log->count("dfu: link closed for the commit reboot; reconnecting"), 1);
}

TEST_F(DfuTest, ThePageQuestionsAndTheHeadsetsOwnWaits) {
  auto s = script();
  s.warnings = {0x0021, 0x0081};
  auto r = update(s);
  EXPECT_EQ(r.events->summary(),
            (std::vector<std::string>{"confirm battery_low", "confirm warning_file_different", "phase rebooting",
                                      "phase reconnecting", "phase committing", "phase committing", "completed"}));
  EXPECT_TRUE(sim_->upgrade_record().committed_whole);
}

TEST_F(DfuTest, TheDriversOwnFailures) {
  struct Case {
    std::string name;
    std::function<void(sim::UpgradeScript&)> prepare;
    std::function<void(Running&, sim::SimHeadset&)> during;
    bool refuse = false;
    std::string outcome;
    Waits waits = {};  // the one the case expects to run out, short
  };
  Waits no_progress;
  no_progress.no_progress = 400ms;
  Waits abort;
  abort.abort = 100ms;
  Waits reconnect;
  reconnect.reconnect = 400ms;
  std::vector<Case> cases = {
      {"silent headset", {}, [](Running&, sim::SimHeadset& h) { h.set_silent(true); }, false,
       "failed device_timeout: the device stopped responding", no_progress},
      {"unanswered abort", [](sim::UpgradeScript& s) { s.ignore_abort = true; },
       [](Running& r, sim::SimHeadset&) { r.abort.notify_one(); }, false,
       "failed user_aborted: cancelled (device did not confirm the abort)", abort},
      {"refused question", [](sim::UpgradeScript& s) { s.warnings = {0x0021}; }, {}, true, "failed user_aborted"},
      // A refusal of a question the update is not asking is the user's stop all the same.
      {"refusal of no question", {},
       [](Running& r, sim::SimHeadset&) {
         (void)r.answers->try_send(driver_message::Confirm{protocol::ConfirmKind::BatteryLow, false});
       },
       false, "failed user_aborted"},
      {"six drops in a row",
       [](sim::UpgradeScript& s) { s.faults = {{"sync", sim::UpgradeFault::Kind::Drop, 0, 6}}; }, {}, false,
       "failed link_lost: the link dropped again right after each of 5 reconnects"},
      {"no return after the reboot", [](sim::UpgradeScript& s) { s.no_return = true; }, {}, false,
       "failed reconnect_failed: device did not return after the commit reboot", reconnect},
      {"device error", [](sim::UpgradeScript& s) { s.faults = {{"data:1", sim::UpgradeFault::Kind::DeviceError, 0x0081 + 1}}; },
       {}, false, "failed device_error: 0x0082"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = script();
    if (c.prepare) c.prepare(s);
    const Waits waits = c.waits;
    auto started = [&] {
      if (!c.refuse) return update(s, waits, 100, c.during);
      return update(s, waits, 100, [&](Running& r, sim::SimHeadset& h) {
        r.events->proceed = false;
        if (c.during) c.during(r, h);
      });
    }();
    EXPECT_EQ(started.events->last(), c.outcome);
    EXPECT_EQ(started.events->terminal_count(), 1);
    EXPECT_FALSE(sim_->upgrade_record().committed);
  }
}

// A link drop, a device error, silence or a malformed packet at any step ends either
// resumed and completed, or in exactly one failure; "completed" only when the headset
// committed the whole image unchanged.
TEST_F(DfuTest, FaultsAtEveryStep) {
  using Kind = sim::UpgradeFault::Kind;
  int completed = 0, failed = 0;
  for (const std::string step : {"sync", "start", "data:0", "data:1", "data:2", "validation", "transfer_complete",
                                 "reboot", "commit"}) {
    for (Kind kind : {Kind::Drop, Kind::DeviceError, Kind::Silence, Kind::Malformed}) {
      SCOPED_TRACE(step + " " + std::to_string(static_cast<int>(kind)));
      auto s = script();
      s.faults = {{step, kind, 0x0030, 1}};
      // Silence is met by the no-progress limit, short then; a drop by a reconnect, which
      // must not run out.
      Waits waits;
      if (kind == Kind::Silence) waits.no_progress = 400ms;
      auto r = update(s, waits);
      ASSERT_EQ(r.events->terminal_count(), 1) << ::testing::PrintToString(r.events->summary());
      const auto record = sim_->upgrade_record();
      if (r.events->last() == "completed") {
        ++completed;
        EXPECT_TRUE(record.committed_whole) << ::testing::PrintToString(record.data_errors);
      } else {
        ++failed;
      }
      if (kind == Kind::Drop) {
        EXPECT_EQ(r.events->last(), "completed");
      }
    }
  }
  EXPECT_EQ(completed, 9);  // every drop is ridden out
  EXPECT_EQ(failed, 27);    // every error, silence and malformed packet ends the update once
}

TEST(DfuTimer, AFullChannelDelaysTheTimerInsteadOfLosingIt) {
  // The timer fires while the driver's channel is full (the driver is busy and the page's
  // answers queue up): its message goes in once there is room.
  runtime::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = runtime::channel<DriverMessage>(1);
    CO_ASSERT(tx.try_send(driver_message::Confirm{}));
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = runtime::spawn(executor, dfu_delay_task(tx, 1, 7));
    co_await runtime::sleep_for(scaled(50ms));
    auto first = co_await rx.recv();
    CO_ASSERT(first && std::holds_alternative<driver_message::Confirm>(*first));
    auto second = co_await rx.recv_until(std::chrono::steady_clock::now() + scaled(10s));
    CO_ASSERT(second && std::holds_alternative<driver_message::Timer>(*second));
    EXPECT_EQ(std::get<driver_message::Timer>(*second).key, 7);
    (void)co_await timer.join();
  }());
}

TEST_F(DfuTest, AFailedWriteSurfacesInTheLaterTimeout) {
  auto link = std::make_shared<HandLink>();
  link->hang = true;
  auto incoming = runtime::channel<transport::Bytes>(8);
  auto channel = runtime::channel<DriverMessage>(kDriverMessageCapacity);
  auto events = std::make_shared<RecordingEvents>();
  auto protocol_state = protocol::new_upgrade_protocol(1, 100);
  protocol_state.total_size = 10;
  auto context = new_dfu_context(protocol_state, link, std::make_shared<const std::vector<std::uint8_t>>(10, 1),
                                 channel.first);
  // The write runs out first, and well before the no-progress limit that ends the update.
  const auto write_limit = scaled(50ms);
  context.write_timeout = write_limit;
  context.no_progress_timeout = scaled(250ms);
  std::vector<std::string> trace;
  context.trace_out = [&](std::string_view line) { trace.emplace_back(line); };
  ::setenv("DFU_TRACE", "1", 1);
  run(run_dfu(std::move(context), std::move(incoming.second), std::move(channel.second), events, nullptr));
  ::unsetenv("DFU_TRACE");
  const std::string failed = "send failed: write did not complete within " + duration_text(write_limit);
  EXPECT_EQ(events->last(),
            "failed device_timeout: the device stopped responding (last transport error: " + failed + ")");
  EXPECT_EQ(trace, (std::vector<std::string>{"[dfu] TX gaia cmd=0x0007 (9 bytes): ff 01 00 01 00 1d 00 07 06\n",
                                             "[dfu] TX FAILED: " + failed + "\n"}));
}

TEST_F(DfuTest, ThePacketTraceLines) {
  auto link = std::make_shared<HandLink>();
  auto incoming = runtime::channel<transport::Bytes>(8);
  auto feed = incoming.first;
  auto channel = runtime::channel<DriverMessage>(kDriverMessageCapacity);
  auto events = std::make_shared<RecordingEvents>();
  auto protocol_state = protocol::new_upgrade_protocol(0x04030201, 100);
  protocol_state.total_size = 4;
  auto context = new_dfu_context(protocol_state, link, std::make_shared<const std::vector<std::uint8_t>>(4, 9), channel.first);
  // Runs out once the pre-fed frames are read, which takes a fraction of it.
  context.no_progress_timeout = scaled(500ms);
  std::vector<std::string> trace;
  context.trace_out = [&](std::string_view line) { trace.emplace_back(line); };
  // The replies to the registration and the upgrade connect, then a stray frame and a
  // legacy event the driver drops or feeds.
  (void)feed.try_send({0xff, 0x01, 0x00, 0x01, 0x00, 0x1d, 0x01, 0x07, 0x06});
  (void)feed.try_send({0xff, 0x01, 0x00, 0x00, 0x00, 0x1d, 0x0d, 0x00, 0xff, 0x01, 0x00, 0x00, 0x00, 0x1d, 0x0a, 0x01});
  ::setenv("DFU_TRACE", "", 1);
  run(run_dfu(std::move(context), std::move(incoming.second), std::move(channel.second), events, nullptr));
  ::unsetenv("DFU_TRACE");
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "[dfu] TX gaia cmd=0x0007 (9 bytes): ff 01 00 01 00 1d 00 07 06\n",
                       "[dfu] RX raw (9 bytes): ff 01 00 01 00 1d 01 07 06\n",
                       "[dfu] RX pkt cmd=0x0107 base=0x0107 (1 payload bytes)\n",
                       "[dfu] TX gaia cmd=0x0C00 (8 bytes): ff 01 00 00 00 1d 0c 00\n",
                       "[dfu] RX raw (16 bytes): ff 01 00 00 00 1d 0d 00 ff 01 00 00 00 1d 0a 01\n",
                       "[dfu] RX pkt cmd=0x0D00 base=0x0D00 (0 payload bytes)\n",
                       "[dfu] TX vmu op=0x13 (15 bytes): ff 01 00 07 00 1d 0c 02 13 00 04 01 02 03 04\n",
                       "[dfu] RX pkt cmd=0x0A01 base=0x0A01 (0 payload bytes)\n",
                   }));
  EXPECT_EQ(events->last(), "failed device_timeout: the device stopped responding");
}

}  // namespace
}  // namespace tamri::gaia_runtime
