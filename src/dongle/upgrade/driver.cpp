// The dongle update driver: the machine's actions as steps, the HID exchanges, and the
// loop that feeds the machine.
#include "dongle/upgrade/driver.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/expected.h"
#include "dongle-dfu/hid_report.h"
#include "dongle-dfu/upgrade_machine.h"
#include "protocol/vmu_packet.h"

namespace tamri::dongle::upgrade {

namespace dfu = dongle_dfu;
namespace vmu = protocol::vmu;
using dongle_hid::DfuDevice;
using dongle_hid::LinkError;
using dongle_hid::Report;

namespace {
// Reports that may wait on the collection before a status request; more are left.
constexpr int kMostStaleReports = 32;

using Outcome = DriverOutcome;
Outcome failed(dfu::UpgradeFailure f) { return unexpected(std::move(f)); }
dfu::UpgradeFailure link_failure(LinkError e) { return dfu::failure::Link{std::move(e)}; }
Outcome link_failed(LinkError e) { return failed(link_failure(std::move(e))); }
expected<void, dfu::UpgradeFailure> done() { return {}; }

// A failed write is an I/O failure, whatever the HID layer called it.
LinkError as_io(const LinkError& e) { return e.kind == LinkError::Kind::Io ? e : LinkError::io(dongle_hid::link_error_debug(e)); }

// None means no limit from that side, and two nones give none. In wait_for_input the driver's
// deadline is one of the times compared, so the result there always holds a time.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The first payload byte of a DATA packet is 1 on the last one. An empty payload is ruled out
// before that byte is read.
bool is_last_data(const dfu::VmuPacket& packet) {
  return packet.opcode == vmu::DATA && !packet.payload.empty() && packet.payload[0] == 1;
}

// feed_inputs uses this to see that a pending reboot is over.
bool is_sync_confirm(const dfu::DongleDfuInput& input) {
  const auto* packet = std::get_if<dfu::input::Packet>(&input);
  return packet && packet->packet.opcode == vmu::SYNC_CFM;
}

// The blocking calls, each given the collection (or a place for one).
ReadResult nothing_read() { return std::optional<Report>{}; }

// Each read has a zero wait, so the loop ends at the first moment with nothing there. The cap
// keeps a device that reports without pause from holding the pool thread: after 32 reads the call
// ends as a success all the same. A read error ends it at once and is passed on.
ReadResult read_stale_reports(std::unique_ptr<DfuDevice>& device) {
  for (int i = 0; i < kMostStaleReports; ++i) {
    auto stale = TAMRI_TRY(device->read_dfu_input(Clock::duration::zero()));
    if (!stale) break;
  }
  return nothing_read();
}

HidCall feature_request(dfu::FeatureRequest request) {
  return [request](std::unique_ptr<DfuDevice>& device) -> ReadResult {
    const auto report = dfu::encode_feature_request(request);
    TAMRI_TRY(device->send_dfu_feature(report));
    return nothing_read();
  };
}

// The call holds its own copy of the report, so the pool thread does not depend on the coroutine
// frame that encoded it.
HidCall output_report(std::array<std::uint8_t, dfu::kOutputReportBytes> report) {
  return [report](std::unique_ptr<DfuDevice>& device) -> ReadResult {
    TAMRI_TRY(device->write_dfu_output(report));
    return nothing_read();
  };
}

// The place is filled only after the open has succeeded. On an error it stays null, so the slot is
// empty afterwards and the next attempt starts from nothing.
HidCall open_through(std::shared_ptr<dongle_hid::DfuOpener> opener, dongle_protocol::DongleId id) {
  return [opener = std::move(opener), id](std::unique_ptr<DfuDevice>& device) -> ReadResult {
    auto opened = TAMRI_TRY(opener->open_dongle_collection(id));
    device = std::make_unique<DfuDevice>(std::move(opened));
    return nothing_read();
  };
}

}  // namespace

DfuDriver::DfuDriver(std::shared_ptr<dongle_hid::DfuOpener> opener, dongle_protocol::DongleId id, Image image,
                     std::shared_ptr<UpgradeObserver> observer, CancelToken cancel, DriverOptions options,
                     runtime::Executor executor)
    : opener_(std::move(opener)),
      id_(id),
      image_(std::move(image)),
      observer_(std::move(observer)),
      cancel_(std::move(cancel)),
      options_(options),
      slot_(std::move(executor), wake_, options.read_slice, options.read_pause),
      io_deadline_(Clock::now() + options.io_timeout) {
  // slot_ has its own copy of wake_, so wake_ must be declared before it in the class. From here
  // on, the end of a HID call and a cancel wake the same waiter, which then checks each source
  // again. The first I/O deadline already runs, so opening the collection counts against it.
  cancel_.subscribe(wake_);
}

// ---- the HID exchanges ----

boost::asio::awaitable<expected<void, LinkError>> DfuDriver::open_collection() {
  // Closing first waits for a read that may still hold the old collection, then drops its handle
  // and any kept report. The new open therefore starts with no earlier handle in the slot.
  co_await slot_.close();
  TAMRI_CO_TRY(co_await slot_.run(nullptr, open_through(opener_, id_)));
  co_return expected<void, LinkError>{};
}

// Taking the collection can itself keep a report, when a background read was just ending with one.
// That is why the kept report is dropped last: poll_read hands out a kept report before anything
// else, and read_status would take the old one for its answer.
boost::asio::awaitable<expected<void, dfu::UpgradeFailure>> DfuDriver::flush_stale_reports() {
  auto device = co_await slot_.take();
  if (!device) co_return unexpected(link_failure(LinkError::disconnected()));
  auto flushed = co_await slot_.run(std::move(device), read_stale_reports);
  if (!flushed) co_return unexpected(link_failure(flushed.error()));
  slot_.drop_kept_report();
  co_return done();
}

boost::asio::awaitable<expected<void, dfu::UpgradeFailure>> DfuDriver::send_status_request() {
  auto device = co_await slot_.take();
  if (!device) co_return unexpected(link_failure(LinkError::disconnected()));
  auto sent = co_await slot_.run(std::move(device), feature_request(dfu::FeatureRequest::Status));
  if (!sent) co_return unexpected(link_failure(as_io(sent.error())));
  co_return done();
}

// No report within status_wait is a link timeout, while a report that does not parse as a status
// is a protocol failure. The difference matters in rides_out, which lets only link failures pass
// during a reboot.
boost::asio::awaitable<expected<dfu::input::Status, dfu::UpgradeFailure>> DfuDriver::read_status() {
  auto report = co_await slot_.read(Clock::now() + options_.status_wait);
  if (!report) co_return unexpected(link_failure(report.error()));
  if (!*report) co_return unexpected(link_failure(LinkError::timeout()));
  auto content = dfu::parse_status_report(**report);
  if (!content) co_return unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"malformed_packet"}));
  co_return dfu::status_input(*content);
}

boost::asio::awaitable<expected<void, dfu::UpgradeFailure>> DfuDriver::write_vmu(const dfu::VmuPacket& packet) {
  // Encoding comes before the collection is taken: a packet that cannot be encoded then fails with
  // the collection still in its slot. After the take, the early return would destroy it and close
  // the handle.
  auto report = TAMRI_CO_TRY(dfu::encode_vmu_output_report(packet));
  auto device = co_await slot_.take();
  if (!device) co_return unexpected(link_failure(LinkError::disconnected()));
  auto written = co_await slot_.run(std::move(device), output_report(report));
  if (!written) co_return unexpected(link_failure(as_io(written.error())));
  co_return done();
}

boost::asio::awaitable<void> DfuDriver::send_closing_request() {
  auto device = co_await slot_.take();
  // The closing request is a best effort, so its result is ignored. The second take moves the
  // collection out of the slot and drops it, which closes the handle. The slot is empty afterwards
  // in either case, and a later query_status opens the collection again.
  if (device) {
    (void)co_await slot_.run(std::move(device), feature_request(dfu::FeatureRequest::Closing));
    (void)co_await slot_.take();
  }
  slot_.drop_kept_report();
}

boost::asio::awaitable<void> DfuDriver::close_collection() {
  co_await slot_.close();
}

// ---- the machine's actions ----

DfuDriver::Step DfuDriver::query_status() {
  if (slot_.empty()) {
    auto opened = co_await open_collection();
    if (!opened) co_return unexpected(link_failure(opened.error()));
  }
  // The order matters: old reports go first, then the request, then the wait, so that what is left
  // from before is not read as the answer. The status is only queued here; feed_inputs hands it to
  // the machine after the current actions are done.
  TAMRI_CO_TRY(co_await flush_stale_reports());
  TAMRI_CO_TRY(co_await send_status_request());
  auto status = TAMRI_CO_TRY(co_await read_status());
  reset_io_deadline();
  inputs_.push_back(status);
  co_return done();
}

DfuDriver::Step DfuDriver::send_vmu(const dfu::VmuPacket& packet) {
  TAMRI_CO_TRY(co_await write_vmu(packet));
  // Queued only after the write has succeeded, so the machine does not count data as written that
  // failed on the way.
  if (is_last_data(packet)) inputs_.push_back(dfu::input::LastDataWritten{});
  // Only the first abort request sets the shorter wait. A repeated one leaves the deadline where
  // it is, and so do packets that arrive later, see reset_io_deadline.
  if (packet.opcode == vmu::ABORT_REQ && !abort_requested_) {
    abort_requested_ = true;
    io_deadline_ = Clock::now() + options_.abort_wait;
  }
  co_return done();
}

expected<void, dfu::UpgradeFailure> DfuDriver::read_image(const dfu::action::ReadImage& range) {
  // The sum is made in 64 bits: offset 0xFFFFFFF0 plus length 0x20 gives 0x100000010 and is
  // refused, where 32 bits would wrap to 0x10 and pass.
  const std::uint64_t end = std::uint64_t{range.offset} + range.length;
  const std::size_t size = image_ ? image_->size() : 0;
  if (end > size) return unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"file_range_out_of_bounds"}));
  const auto first = image_->begin() + range.offset;
  // The flag tells the machine that the range reaches the image's end. With 1000 bytes, offset 900
  // and length 100 set it; length 50 does not, and length 101 was refused above.
  inputs_.push_back(dfu::input::ImageBytes{end == size, range.offset, std::vector<std::uint8_t>(first, first + range.length)});
  return done();
}

void DfuDriver::arm_timer(const dfu::action::ArmTimer& timer) {
  // There is one timer: arming it again replaces the time that was pending.
  timer_ = Clock::now() + std::chrono::milliseconds(timer.delay_ms);
}

// The reboot deadline runs from the first announcement and is never moved later.
void DfuDriver::expect_reboot() {
  if (!reboot_deadline_) reboot_deadline_ = Clock::now() + options_.reboot_limit;
  // The collection may still be open here. The changed state makes a read error count as the
  // dongle leaving instead of ending the run.
  link_ = LinkState::RebootAnnounced;
  reboot_pending_ = true;
  timer_.reset();
}

// Carries the actions out in order. `stepped` stays none for actions that cannot fail. A failed
// step, or an action that ends the run, returns at once and leaves the remaining actions undone;
// none means the run goes on.
boost::asio::awaitable<std::optional<Outcome>> DfuDriver::carry_out(dfu::DfuActions actions) {
  namespace act = dfu::action;
  for (const auto& action : actions) {
    std::optional<expected<void, dfu::UpgradeFailure>> stepped;
    if (std::holds_alternative<act::QueryStatus>(action)) {
      stepped = co_await query_status();
    } else if (std::holds_alternative<act::CloseLink>(action)) {
      co_await send_closing_request();
    } else if (const auto* send = std::get_if<act::SendVmu>(&action)) {
      stepped = co_await send_vmu(send->packet);
    } else if (const auto* range = std::get_if<act::ReadImage>(&action)) {
      stepped = read_image(*range);
    } else if (const auto* timer = std::get_if<act::ArmTimer>(&action)) {
      arm_timer(*timer);
    } else if (const auto* progress = std::get_if<act::Progress>(&action)) {
      if (observer_) observer_->progress(progress->sent, progress->total);
    } else if (const auto* phase = std::get_if<act::Phase>(&action)) {
      if (observer_) observer_->phase(phase->code);
    } else if (std::holds_alternative<act::ExpectReboot>(action)) {
      expect_reboot();
    } else if (std::holds_alternative<act::Complete>(action)) {
      co_return Outcome(DriverSuccess{});
    } else if (const auto* fail = std::get_if<act::Fail>(&action)) {
      co_return failed(fail->failure);
    } else if (const auto* version = std::get_if<act::VersionResult>(&action)) {
      co_return Outcome(DriverSuccess{*version});
    }
    if (stepped && !*stepped) co_return failed(std::move(*stepped).error());
  }
  co_return std::nullopt;
}

// ---- the loop ----

void DfuDriver::reset_io_deadline() {
  // Once an abort was asked for, packets no longer put off its end.
  if (!abort_requested_) io_deadline_ = Clock::now() + options_.io_timeout;
}

// While a reboot is pending, the reboot deadline counts once the link has gone or when it
// comes first.
DfuDriver::Deadline DfuDriver::deadline() const {
  // With the I/O deadline at 30 s and the reboot deadline at 100 s, an open link is held to 30 s.
  // Once the link is gone the limit is 100 s, though no packet can arrive to move the other one.
  // With the reboot deadline at 20 s it counts even while the link is open.
  const bool reboot = reboot_deadline_ && reboot_pending_ && (link_ != LinkState::Open || *reboot_deadline_ <= io_deadline_);
  return reboot ? Deadline{*reboot_deadline_, true} : Deadline{io_deadline_, false};
}

// The tick runs while the collection is to be reopened, or after the reboot's
// announcement once there is no collection.
void DfuDriver::arm_reopen_tick() {
  // wait_for_input calls this on every pass, so a tick already set is left alone; setting it again
  // would put it off each time something wakes the loop.
  const bool armed = link_ == LinkState::Reopening || (link_ == LinkState::RebootAnnounced && slot_.empty());
  if (!armed)
    next_tick_.reset();
  else if (!next_tick_)
    next_tick_ = Clock::now() + options_.reopen_tick;
}

// Carrying out actions can queue further inputs, and the loop takes those too, in order, until
// none is left or the run has an outcome.
boost::asio::awaitable<std::optional<Outcome>> DfuDriver::feed_inputs(const MachineStep& step) {
  while (!inputs_.empty()) {
    auto input = std::move(inputs_.front());
    inputs_.pop_front();
    // Cleared before the step, so that a link failure in the actions it brings ends the run,
    // unless the step announces a reboot again.
    if (is_sync_confirm(input)) reboot_pending_ = false;
    auto outcome = co_await carry_out(step(input));
    if (outcome) co_return outcome;
  }
  co_return std::nullopt;
}

// Cancelled with the collection open, the machine asks the dongle to abort; otherwise the
// run ends here.
boost::asio::awaitable<std::optional<Outcome>> DfuDriver::on_cancel() {
  // The token stays cancelled, so without this mark every pass of the loop would queue another
  // abort.
  cancel_seen_ = true;
  if (link_ == LinkState::Open) {
    inputs_.push_back(dfu::input::UserAbort{});
    co_return std::nullopt;
  }
  co_await close_collection();
  co_return failed(dfu::failure::UserAborted{});
}

boost::asio::awaitable<void> DfuDriver::on_reopen_tick() {
  // Cleared so that the next pass sets a full new tick, should the collection still have to be
  // opened.
  next_tick_.reset();
  auto opened = co_await open_collection();
  if (!opened) {
    // After an announcement, a failed open is the sign that the dongle has gone. From then on, an
    // open that succeeds is taken as its return.
    link_ = LinkState::Reopening;
  } else if (link_ == LinkState::RebootAnnounced) {
    // The dongle has not gone away yet.
    co_await close_collection();
  } else {
    link_ = LinkState::Open;
    reset_io_deadline();
    inputs_.push_back(dfu::input::LinkRestored{});
  }
}

boost::asio::awaitable<Outcome> DfuDriver::on_deadline(const Deadline& deadline) {
  if (link_ != LinkState::Open) {
    co_await close_collection();
  }
  // The reboot deadline is looked at first, so a dongle that does not come back in time is
  // reported as reverted even after an abort was asked for.
  if (deadline.reboot) co_return failed(dfu::failure::RevertedAfterReboot{});
  if (abort_requested_) co_return failed(dfu::failure::UserAborted{});
  // If a reboot is still pending, the link was open but stayed silent. rides_out then lets this
  // timeout pass, and the run goes back to reopening.
  co_return link_failed(LinkError::timeout());
}

// A read error with the collection open ends the run; otherwise the collection is gone
// with the reboot (see on_report_lost).
std::optional<Outcome> DfuDriver::on_report(ReadResult report) {
  // poll_read answers only with a report or an error, not with an empty read, so the report can be
  // taken out below without another check.
  if (!report) return link_failed(report.error());
  auto packet = dfu::parse_vmu_input_report(**report);
  if (!packet) return failed(packet.error());
  // Only a packet that parsed puts off the I/O deadline.
  reset_io_deadline();
  inputs_.push_back(dfu::input::Packet{std::move(*packet)});
  return std::nullopt;
}

boost::asio::awaitable<void> DfuDriver::on_report_lost() {
  co_await close_collection();
  link_ = LinkState::Reopening;
}

// Each pass deals with one event and then looks at everything afresh, as handling it can move
// deadlines or the link state. The order is the priority: a cancel comes before all else, and a
// deadline that has passed counts even when a report is waiting. Polling comes last because it may
// start a new read.
boost::asio::awaitable<std::optional<Outcome>> DfuDriver::wait_for_input() {
  while (inputs_.empty()) {
    const auto due = deadline();
    arm_reopen_tick();
    const auto now = Clock::now();
    if (!cancel_seen_ && cancel_.cancelled()) {
      auto outcome = co_await on_cancel();
      if (outcome) co_return outcome;
    } else if (next_tick_ && now >= *next_tick_) {
      co_await on_reopen_tick();
    } else if (now >= due.at) {
      co_return co_await on_deadline(due);
    } else if (timer_ && now >= *timer_) {
      timer_.reset();
      inputs_.push_back(dfu::input::TimerFired{});
    } else if (auto report = slot_.poll_read()) {
      // The same read error has two meanings: after an announcement the collection is dropped and
      // reopened, with the link open it becomes the outcome.
      if (!*report && link_ != LinkState::Open) {
        co_await on_report_lost();
      } else if (auto outcome = on_report(std::move(*report))) {
        co_return outcome;
      }
    } else {
      // read_wake is asked after poll_read, which may just have set the pause after an empty read.
      // While a read runs it gives none, as the end of the call notifies wake_. Waking early does
      // no harm, since the loop checks each condition again.
      const auto wake_at = earliest(earliest(earliest(due.at, timer_), next_tick_), slot_.read_wake());
      (void)co_await wake_.wait_until(wake_at);
    }
  }
  co_return std::nullopt;
}

// A link failure while the dongle reboots is what the reboot looks like.
bool DfuDriver::rides_out(const Outcome& outcome) const {
  return !outcome && std::holds_alternative<dfu::failure::Link>(outcome.error()) && reboot_pending_;
}

// Feeds the machine until its queue is empty, waits for the next input, and repeats until there is
// an outcome. The closing request goes out before the outcome is judged, so the slot is empty when
// the run ends or goes on to reopen.
boost::asio::awaitable<DriverOutcome> DfuDriver::run(MachineStep step) {
  inputs_.push_back(dfu::input::Start{});
  for (;;) {
    auto outcome = co_await feed_inputs(step);
    if (!outcome) {
      outcome = co_await wait_for_input();
    }
    if (!outcome) continue;
    co_await send_closing_request();
    if (!rides_out(*outcome)) co_return std::move(*outcome);
    // Inputs from the lost link must not reach the machine after the reopening. Riding out cannot
    // go on for ever: the reboot deadline keeps its first value and ends the run as reverted.
    inputs_.clear();
    link_ = LinkState::Reopening;
  }
}

// ---- the entries ----

boost::asio::awaitable<expected<void, dfu::UpgradeFailure>> run_dongle_dfu(
    std::shared_ptr<dongle_hid::DfuOpener> opener, Image image, std::shared_ptr<UpgradeObserver> observer,
    CancelToken cancel, dongle_protocol::DongleId dongle, DriverOptions options) {
  using R = expected<void, dfu::UpgradeFailure>;
  if (cancel.cancelled()) co_return R(unexpected(dfu::UpgradeFailure(dfu::failure::UserAborted{})));
  const std::size_t length = image ? image->size() : 0;
  // The machine takes the length as 32 bits: 4294967295 bytes still fit, 4294967296 would be cut
  // to 0.
  if (length >= (std::uint64_t{1} << 32)) co_return R(unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"image_too_large"})));
  if (length == 0) co_return R(unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"empty_image"})));
  // The image is read for its id before it is moved into the driver. The machine lives in this
  // frame, since the step function refers to it throughout the run.
  auto machine = dfu::new_dongle_upgrade_machine(dfu::dongle_file_id(*image), static_cast<std::uint32_t>(length));
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  DfuDriver driver(std::move(opener), dongle, std::move(image), std::move(observer), std::move(cancel), options, executor);
  auto outcome = TAMRI_CO_TRY(co_await driver.run(
      [&machine](const dfu::DongleDfuInput& input) { return dfu::upgrade_machine_step(machine, input); }));
  // A version result is a success to the driver, but not an end that an upgrade can have.
  if (outcome.version) co_return R(unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"unexpected_outcome"})));
  co_return R{};
}

boost::asio::awaitable<expected<void, dfu::UpgradeFailure>> upgrade_dongle_firmware(
    std::shared_ptr<dongle_hid::DfuOpener> opener, Image image, std::shared_ptr<UpgradeObserver> observer,
    CancelToken cancel, dongle_protocol::DongleId dongle, DriverOptions options) {
  // The arguments are copied, not moved, because a second attempt needs them again.
  auto first = co_await run_dongle_dfu(opener, image, observer, cancel, dongle, options);
  const auto* protocol = first ? nullptr : std::get_if<dfu::failure::Protocol>(&first.error());
  if (!protocol || protocol->code != "sync_id_different") co_return first;
  // The dongle asked to start over: one more attempt after a pause, which a cancel ends.
  runtime::Notify wake;
  cancel.subscribe(wake);
  const auto until = Clock::now() + options.retry_pause;
  // A wake-up alone proves nothing, so both the cancel and the time are checked again after each
  // one.
  while (!cancel.cancelled() && Clock::now() < until) {
    (void)co_await wake.wait_until(until);
  }
  if (cancel.cancelled())
    co_return expected<void, dfu::UpgradeFailure>(unexpected(dfu::UpgradeFailure(dfu::failure::UserAborted{})));
  // The second answer is final, even if it is the same request to start over.
  co_return co_await run_dongle_dfu(opener, image, observer, cancel, dongle, options);
}

}  // namespace tamri::dongle::upgrade
