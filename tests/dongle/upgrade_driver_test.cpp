// The dongle update driver against the simulated dongle's update collection, on scaled
// time: the whole road through the reboot, the retry after a changed sync id, the reboot
// deadline, cancellation, stale reports, the packet size limit, status answers, each HID
// exchange failing, and a fault of the dongle at every step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "dongle-dfu/failure_reason.h"
#include "dongle-dfu/hid_report.h"
#include "dongle-dfu/upgrade_machine.h"
#include "dongle/dongle_fixture.h"
#include "dongle/upgrade/driver.h"
#include "support/eventually.h"

namespace tamri::dongle_test {
namespace {

namespace dfu = dongle_dfu;
using upgrade::CancelToken;
using upgrade::DriverOptions;
using sim::SimFault;
using sim::SimStep;
using dongle_hid::LinkError;

class RecordingObserver final : public upgrade::UpgradeObserver {
 public:
  void progress(std::uint32_t sent, std::uint32_t total) override {
    std::lock_guard lock(mutex);
    sent_total.emplace_back(sent, total);
  }
  void phase(dfu::DfuPhase phase) override {
    std::lock_guard lock(mutex);
    phases.push_back(phase);
    // The driver starts its reboot deadline as it announces the reboot.
    if (phase == dfu::DfuPhase::Rebooting && !rebooting_at) rebooting_at = std::chrono::steady_clock::now();
  }
  std::vector<dfu::DfuPhase> seen_phases() {
    std::lock_guard lock(mutex);
    return phases;
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sent_total;
  std::vector<dfu::DfuPhase> phases;
  std::optional<std::chrono::steady_clock::time_point> rebooting_at;
};

// Limits that a passing run must beat sit far above the simulated dongle's answer times.
// A test whose expected end is one of them running out shortens that one, and keeps it
// several times shorter than any other limit that could end the run first.
DriverOptions driver_options() {
  DriverOptions o;
  o.io_timeout = scaled(5s);
  o.reboot_limit = scaled(5s);
  o.status_wait = scaled(5s);
  // After ABORT_REQ the run ends as aborted, whether the dongle confirms or this runs out.
  o.abort_wait = scaled(300ms);
  o.reopen_tick = scaled(20ms);
  o.read_slice = scaled(10ms);
  o.read_pause = scaled(1ms);
  o.retry_pause = scaled(120ms);
  return o;
}

// The limits for a run that a silent dongle ends: the I/O limit, or the status answer's
// wait where the status answer is what it keeps back. Whichever runs out, the run ends
// with link_timeout.
DriverOptions silence_options() {
  DriverOptions o = driver_options();
  o.io_timeout = scaled(500ms);
  o.status_wait = scaled(500ms);
  return o;
}

// The limits for a run that the reboot deadline ends: ten times shorter than the I/O limit.
DriverOptions reboot_deadline_options() {
  DriverOptions o = driver_options();
  o.reboot_limit = scaled(500ms);
  return o;
}

upgrade::Image make_image(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::mt19937 gen(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

boost::asio::awaitable<std::pair<bool, std::string>> packet_limits(std::shared_ptr<dongle_hid::DfuOpener> opener,
                                                                   DriverOptions options) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  upgrade::DfuDriver driver(opener, default_id(), make_image(10), nullptr, CancelToken{}, options, executor);
  auto opened = co_await driver.open_collection();
  if (!opened) co_return std::pair<bool, std::string>(false, "open");
  dfu::DfuActions fits_list{dfu::action::SendVmu{{4, std::vector<std::uint8_t>(250, 1)}}};
  dfu::DfuActions over_list{dfu::action::SendVmu{{4, std::vector<std::uint8_t>(251, 1)}}};
  dfu::DfuActions range_list{dfu::action::ReadImage{5, 6}};
  dfu::DfuActions edge_list{dfu::action::ReadImage{5, 5}};
  auto fits = co_await driver.carry_out(fits_list);
  auto over = co_await driver.carry_out(over_list);
  auto range = co_await driver.carry_out(range_list);
  auto edge = co_await driver.carry_out(edge_list);
  const bool last = std::get<dfu::input::ImageBytes>(driver.queued_inputs().back()).last;
  co_await driver.close_collection();
  std::string reasons = dfu::upgrade_failure_reason(over->error()) + " " + dfu::upgrade_failure_reason(range->error());
  co_return std::pair<bool, std::string>(!fits && last && !edge, reasons);
}

boost::asio::awaitable<upgrade::DriverOutcome> version_only(std::shared_ptr<dongle_hid::DfuOpener> opener,
                                                            DriverOptions options) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  upgrade::DfuDriver driver(opener, default_id(), make_image(10), nullptr, CancelToken{}, options, executor);
  co_return co_await driver.run(
      [](const dfu::DongleDfuInput&) { return dfu::DfuActions{dfu::action::VersionResult{1, 2, 3, {}}}; });
}

// The driver's HID exchanges, each of which the collection below can make fail once.
enum class Exchange { Open, Flush, StatusRequest, StatusRead, VmuWrite, ClosingRequest };

// The simulated dongle's update handle, failing the chosen exchange the first time it
// comes (Disconnected, as a pulled dongle answers).
class FailingDevice final : public dongle_hid::RawHidDevice {
 public:
  FailingDevice(std::unique_ptr<dongle_hid::RawHidDevice> inner, Exchange failing, std::shared_ptr<std::atomic<bool>> fired)
      : inner_(std::move(inner)), failing_(failing), fired_(std::move(fired)) {}

  expected<std::size_t, LinkError> write(std::span<const std::uint8_t> report) override {
    if (fails(Exchange::VmuWrite, report[0] == dfu::kOutputReportId)) return unexpected(LinkError::disconnected());
    return inner_->write(report);
  }
  expected<std::size_t, LinkError> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    if (fails(Exchange::Flush, timeout_ms == 0) || fails(Exchange::StatusRead, timeout_ms > 0 && status_asked_))
      return unexpected(LinkError::disconnected());
    return inner_->read_timeout(buffer, timeout_ms);
  }
  expected<std::size_t, LinkError> send_feature_report(std::span<const std::uint8_t> report) override {
    const auto request = static_cast<dfu::FeatureRequest>(report[2]);
    if (fails(Exchange::StatusRequest, request == dfu::FeatureRequest::Status) ||
        fails(Exchange::ClosingRequest, request == dfu::FeatureRequest::Closing))
      return unexpected(LinkError::disconnected());
    status_asked_ = status_asked_ || request == dfu::FeatureRequest::Status;
    return inner_->send_feature_report(report);
  }
  std::optional<std::vector<std::uint8_t>> report_descriptor() override { return inner_->report_descriptor(); }

 private:
  bool fails(Exchange exchange, bool this_one) { return failing_ == exchange && this_one && !fired_->exchange(true); }

  std::unique_ptr<dongle_hid::RawHidDevice> inner_;
  Exchange failing_;
  std::shared_ptr<std::atomic<bool>> fired_;
  bool status_asked_ = false;
};

// Opens the simulated dongle's update collection with a FailingDevice; refuses the open
// itself when that is the exchange to fail.
class FailingOpener final : public dongle_hid::DfuOpener {
 public:
  FailingOpener(std::shared_ptr<sim::SimHidBus> bus, Exchange failing) : context_(bus->context()), failing_(failing) {}

  expected<dongle_hid::DfuDevice, LinkError> open_dongle_collection(const dongle_protocol::DongleId&) override {
    if (failing_ == Exchange::Open && !fired_->exchange(true)) return unexpected(LinkError::io("open refused"));
    (void)context_->refresh();
    const auto dongles = dongle_hid::enumerate_dongle_collections(*context_);
    if (dongles.empty()) return unexpected(LinkError{LinkError::Kind::NotFound, {}});
    auto raw = context_->open(dongles.front().update_path);
    if (!raw) return unexpected(LinkError::io(raw.error()));
    return dongle_hid::DfuDevice(std::make_unique<FailingDevice>(std::move(*raw), failing_, fired_));
  }

 private:
  std::unique_ptr<dongle_hid::RawHidContext> context_;
  Exchange failing_;
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options = driver_options();
    bus = sim::SimHidBus::create();
    dongle = sim::SimDongle::create();
    bus->plug(dongle, NodeForm::Separate);
    auto hid = dongle_hid::DongleHid::create(bus->context());
    ASSERT_TRUE(hid);
    opener = *hid;
  }

  std::string run(sim::SimUpdateProfile profile, upgrade::Image image = make_image(1000), CancelToken cancel = {}) {
    dongle->set_update_profile(std::move(profile));
    auto result = rt.block_on(upgrade::upgrade_dongle_firmware(opener, image, observer, cancel, default_id(), options));
    EXPECT_TRUE(result) << "the run's task died";
    // The dongle reads every report with its own decoder: each one must fit its layout,
    // and the image must match the identifier it was synchronised with.
    EXPECT_EQ(dongle->refusals(), std::vector<sim::Refusal>{});
    if (!result) return "no outcome";
    if (!*result) return dfu::upgrade_failure_reason(result->error());
    return "ok";
  }

  std::shared_ptr<sim::SimHidBus> bus;
  std::shared_ptr<sim::SimDongle> dongle;
  std::shared_ptr<dongle_hid::DfuOpener> opener;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  DriverOptions options = driver_options();
  runtime::Runtime rt;
};

TEST_F(DriverTest, WholeRoadThroughTheReboot) {
  const auto image = make_image(1000);
  sim::SimUpdateProfile profile;
  profile.data_requests = {{600, 0}, {4096, 0}};
  profile.validation_delays = {10, 10};
  EXPECT_EQ(run(profile, image), "ok");
  const auto record = dongle->update_record();
  EXPECT_EQ(record.image, *image);
  EXPECT_TRUE(record.data_ok);
  EXPECT_TRUE(record.last_seen);
  EXPECT_TRUE(record.committed);
  EXPECT_EQ(record.reboots, 1u);
  using P = dfu::DfuPhase;
  EXPECT_EQ(observer->phases,
            (std::vector<P>{P::Connecting, P::Transferring, P::Validating, P::Rebooting, P::Committing}));
  ASSERT_FALSE(observer->sent_total.empty());
  // Chunks of 249, 249 and 102 for the 600-byte request, then the rest.
  EXPECT_EQ(observer->sent_total[0], std::make_pair(249u, 1000u));
  EXPECT_EQ(observer->sent_total[2], std::make_pair(600u, 1000u));
  EXPECT_EQ(observer->sent_total.back(), std::make_pair(1000u, 1000u));
  // The identifier went big-endian: SHA-256's first four bytes in order.
  ASSERT_FALSE(record.sync_ids.empty());
  EXPECT_EQ(record.sync_ids.front(), dfu::dongle_file_id(*image));
  EXPECT_EQ(record.closing_requests, 1u);  // at the end
}

TEST_F(DriverTest, EndingsTable) {
  struct Case {
    const char* name;
    std::function<void(sim::SimUpdateProfile&)> set;
    std::string reason;
    bool committed;
  } cases[] = {
      {"alternative completion 1", [](auto& p) { p.complete_answer = 1; }, "ok", true},
      {"alternative completion 2", [](auto& p) { p.complete_answer = 2; }, "ok", true},
      {"commit failed", [](auto& p) { p.complete_answer = 0; }, "protocol_commit_failed", false},
      {"resume 2 twice after reboots", [](auto& p) { p.resume_after_reboot = {2, 2, 3}; }, "ok", true},
      {"resume 2 three times", [](auto& p) { p.resume_after_reboot = {2, 2, 2}; }, "reboot_not_happening", false},
      {"reverted", [](auto& p) { p.resume_after_reboot = {6}; }, "reverted_after_reboot", false},
      {"status 2 goes on", [](auto& p) { p.status_answers = {{2}}; }, "ok", true},
      {"status 9", [](auto& p) { p.status_answers = {{9}}; }, "connect_failed", false},
      {"status 1", [](auto& p) { p.status_answers = {{1}}; }, "connect_failed", false},
      {"status 3", [](auto& p) { p.status_answers = {{3}}; }, "connect_failed", false},
      {"status without content", [](auto& p) { p.status_answers = {{}}; }, "connect_failed", false},
      {"stale reports flushed", [](auto& p) { p.stale_on_open = 5; }, "ok", true},
      {"count 0 out of range", [](auto& p) { p.data_requests = {{0, 0}}; }, "protocol_data_request_out_of_range", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sim::SimUpdateProfile profile;
    profile.reboot_time = 40ms;
    c.set(profile);
    const auto image = make_image(700);
    EXPECT_EQ(run(profile, image), c.reason);
    const auto record = dongle->update_record();
    EXPECT_EQ(record.committed, c.committed);
    if (c.committed && record.last_seen) {
      EXPECT_EQ(record.image, *image);
    }
  }
}

TEST_F(DriverTest, SyncIdDifferentIsRetriedOnce) {
  sim::SimUpdateProfile profile;
  profile.sync_errors = 1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(profile), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - started, options.retry_pause);
  EXPECT_TRUE(dongle->update_record().committed);
  // Acknowledged with the same code.
  std::size_t acks = 0;
  for (const auto& r : dongle->update_requests())
    acks += r.size() > 6 && r[0] == 5 && r[2] == 31 && r[5] == 0x00 && r[6] == 0x81;
  EXPECT_EQ(acks, 1u);

  TearDown();
  SetUp();
  profile.sync_errors = 2;
  EXPECT_EQ(run(profile), "sync_id_different");
  EXPECT_EQ(dongle->update_record().sync_ids.size(), 2u);
}

TEST_F(DriverTest, RebootThatNeverEndsIsRevertedAfterTheDeadline) {
  options = reboot_deadline_options();
  sim::SimUpdateProfile profile;
  profile.reboot_time = scaled(60s);  // longer than the test
  EXPECT_EQ(run(profile), "reverted_after_reboot");
  // Measured from the reboot's announcement, where the driver's deadline starts: the
  // transfer before it takes what a busy machine makes of it.
  const auto ended = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> rebooting_at;
  {
    std::lock_guard lock(observer->mutex);
    rebooting_at = observer->rebooting_at;
  }
  ASSERT_TRUE(rebooting_at);
  const auto took = ended - *rebooting_at;
  EXPECT_GE(took, options.reboot_limit);
  EXPECT_LT(took, options.reboot_limit + options.io_timeout);
}

TEST_F(DriverTest, CancelDuringTransferSendsAbort) {
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "abort ignored" : "abort confirmed");
    TearDown();
    SetUp();
    sim::SimUpdateProfile profile;
    profile.data_requests = {{249, 0}, {249, 0}};
    profile.fault_step = SimStep::DataRequest;
    profile.occurrence = 2;  // the dongle stops asking after two chunks
    profile.ignore_abort = ignored;
    CancelToken cancel;
    std::chrono::steady_clock::time_point cancelled;
    std::jthread canceller([&] {
      (void)test::eventually([&] { return dongle->update_record().image.size() >= 498; });
      cancelled = std::chrono::steady_clock::now();
      cancel.cancel();
    });
    EXPECT_EQ(run(profile, make_image(1000), cancel), "user_aborted");
    canceller.join();
    // From the cancel on, not from the start: the transfer before it is not the point.
    // An ignored abort ends at the abort wait, far before the I/O limit.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, options.io_timeout);
    EXPECT_EQ(dongle->update_record().aborts, 1u);
  }
}

TEST_F(DriverTest, CancelDuringTheRebootEndsAtOnce) {
  sim::SimUpdateProfile profile;
  profile.reboot_time = scaled(60s);  // longer than the test
  CancelToken cancel;
  std::jthread canceller([&] {
    // Once the dongle has gone from the bus, the driver waits for it to come back.
    (void)test::eventually([&] { return dongle->update_record().reboots > 0 && !bus->plugged(*dongle); });
    cancel.cancel();
  });
  EXPECT_EQ(run(profile, make_image(300), cancel), "user_aborted");
  canceller.join();
  // Before the reboot deadline, which runs from the reboot's announcement.
  const auto ended = std::chrono::steady_clock::now();
  std::lock_guard lock(observer->mutex);
  ASSERT_TRUE(observer->rebooting_at);
  EXPECT_LT(ended - *observer->rebooting_at, options.reboot_limit);
  EXPECT_EQ(dongle->update_record().aborts, 0u);
}

TEST_F(DriverTest, ImageAndPacketLimits) {
  EXPECT_EQ(run({}, std::make_shared<const std::vector<std::uint8_t>>()), "protocol_empty_image");
  EXPECT_TRUE(dongle->update_requests().empty());
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(run({}, make_image(10), cancelled), "user_aborted");

  // A 253-byte packet goes out in one report; 254 bytes are refused before any write.
  auto outcome = rt.block_on(packet_limits(opener, options));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->first);
  EXPECT_EQ(outcome->second, "protocol_pdu_too_long protocol_file_range_out_of_bounds");
  std::size_t data_reports = 0;
  for (const auto& r : dongle->update_requests()) data_reports += r[0] == 5 && r[2] == 4;
  EXPECT_EQ(data_reports, 1u);
}

TEST_F(DriverTest, VersionAnswerEndsTheLoop) {
  auto outcome = rt.block_on(version_only(opener, options));
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->version->minor, 2);
}

// Each HID exchange of the driver failing once, and what the driver makes of it: the
// run's end, and whether the dongle still heard the closing request.
TEST_F(DriverTest, ExchangeFailsTable) {
  struct Case {
    Exchange exchange;
    const char* name;
    std::string reason;
    std::size_t closing_requests;
  } cases[] = {
      {Exchange::Open, "the open", "link_io_error", 0},
      {Exchange::Flush, "the flush before the status request", "link_disconnected", 1},
      {Exchange::StatusRequest, "the status request (any failure counts as I/O)", "link_io_error", 1},
      {Exchange::StatusRead, "the status answer's read", "link_disconnected", 1},
      {Exchange::VmuWrite, "the first VMU packet's write (any failure counts as I/O)", "link_io_error", 1},
      {Exchange::ClosingRequest, "the closing request (its result is never reported)", "ok", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    opener = std::make_shared<FailingOpener>(bus, c.exchange);
    sim::SimUpdateProfile profile;
    profile.reboot_time = 40ms;
    EXPECT_EQ(run(profile, make_image(700)), c.reason);
    const auto record = dongle->update_record();
    EXPECT_EQ(record.committed, c.reason == "ok");
    EXPECT_EQ(record.closing_requests, c.closing_requests);
  }
}

// A fault at every step ends the run once, with the reason the failure maps to.
TEST_F(DriverTest, FaultAtEveryStep) {
  struct Step {
    SimStep step;
    std::size_t occurrence;
    const char* name;
    std::vector<std::string> reasons;  // silence, malformed, unplug, device error
  } steps[] = {
      {SimStep::Status, 0, "status", {"link_timeout", "protocol_malformed_packet", "link_disconnected", "connect_failed"}},
      {SimStep::Sync, 0, "sync", {"link_timeout", "protocol_malformed_packet", "link_disconnected", "device_error_0x21"}},
      {SimStep::Start, 0, "start", {"link_timeout", "protocol_malformed_packet", "link_disconnected", "device_error_0x21"}},
      {SimStep::DataRequest, 0, "first data request",
       {"link_timeout", "protocol_malformed_packet", "link_disconnected", "device_error_0x21"}},
      {SimStep::DataRequest, 1, "second data request",
       {"link_timeout", "protocol_malformed_packet", "link_disconnected", "device_error_0x21"}},
      {SimStep::Validation, 0, "validation",
       {"link_timeout", "protocol_malformed_packet", "link_disconnected", "device_error_0x21"}},
      {SimStep::TransferComplete, 0, "transfer complete",
       {"link_timeout", "protocol_malformed_packet", "link_disconnected", "device_error_0x21"}},
      {SimStep::Reboot, 0, "reboot",
       {"reverted_after_reboot", "protocol_malformed_packet", "reverted_after_reboot",
        "device_error_0x21"}},
      {SimStep::Commit, 0, "commit", {"link_timeout", "protocol_malformed_packet", "link_disconnected", "device_error_0x21"}},
      {SimStep::Complete, 0, "completion",
       {"link_timeout", "protocol_malformed_packet", "link_disconnected", "device_error_0x21"}},
  };
  const SimFault faults[] = {SimFault::Silence, SimFault::Malformed, SimFault::Unplug, SimFault::DeviceError};
  for (const auto& s : steps) {
    for (std::size_t f = 0; f < 4; ++f) {
      SCOPED_TRACE(std::string(s.name) + " fault " + std::to_string(f));
      TearDown();
      SetUp();
      // A dongle that keeps its reboot back, or never returns from it, ends the run at the
      // reboot deadline; one that falls silent anywhere else, at a short I/O limit.
      if (s.step == SimStep::Reboot && (faults[f] == SimFault::Silence || faults[f] == SimFault::Unplug))
        options = reboot_deadline_options();
      else if (faults[f] == SimFault::Silence)
        options = silence_options();
      sim::SimUpdateProfile profile;
      profile.reboot_time = 40ms;
      profile.data_requests = {{300, 0}};
      profile.fault_step = s.step;
      profile.occurrence = s.occurrence;
      profile.fault = faults[f];
      EXPECT_EQ(run(profile, make_image(700)), s.reasons[f]);
      EXPECT_FALSE(dongle->update_record().committed);
    }
  }
}

}  // namespace
}  // namespace tamri::dongle_test
