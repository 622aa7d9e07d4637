// The dongle update driver: runs the upgrade machine (or the version-query machine) over
// the dongle's HID update collection. It carries out the machine's actions, one named
// step each, with one function per HID exchange, and feeds back what comes of them: the
// inputs of its own steps, the reopen tick during a reboot, the I/O and reboot deadlines,
// the machine's timer, cancellation and the next input report, in that order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle-dfu/dfu_types.h"
#include "dongle-hid/enumerate.h"
#include "dongle-hid/link.h"
#include "dongle-protocol/dongle_id.h"
#include "dongle/upgrade/cancel.h"
#include "dongle/upgrade/collection_slot.h"
#include "runtime/notify.h"
#include "runtime/wait_queue.h"

namespace tamri::dongle::upgrade {

// The driver's time limits; tests shrink them.
struct DriverOptions {
  Clock::duration io_timeout = std::chrono::seconds(60);     // the version query passes 1 s
  Clock::duration abort_wait = std::chrono::seconds(5);      // after ABORT_REQ
  Clock::duration reboot_limit = std::chrono::seconds(45);   // from the first reboot announcement
  Clock::duration reopen_tick = std::chrono::seconds(1);
  Clock::duration status_wait = std::chrono::seconds(1);
  Clock::duration read_slice = std::chrono::milliseconds(50);
  Clock::duration read_pause = std::chrono::milliseconds(5);
  Clock::duration retry_pause = std::chrono::seconds(3);     // before the one retry
};

// Told of the run's progress, from the driver's task.
class UpgradeObserver {
 public:
  virtual ~UpgradeObserver() = default;
  virtual void progress(std::uint32_t sent, std::uint32_t total) = 0;
  virtual void phase(dongle_dfu::DfuPhase phase) = 0;
};

using Image = std::shared_ptr<const std::vector<std::uint8_t>>;

// The collection's state around the dongle's reboot.
enum class LinkState : std::uint8_t {
  Open,             // the dongle answers on the collection
  RebootAnnounced,  // the machine expects the reboot; the old collection may still be there
  Reopening,        // closed; each reopen tick tries to open it again
};

// How a run ended well: the upgrade completed, or the version query's answer.
struct DriverSuccess {
  std::optional<dongle_dfu::action::VersionResult> version;
};
using DriverOutcome = expected<DriverSuccess, dongle_dfu::UpgradeFailure>;

using MachineStep = std::function<dongle_dfu::DfuActions(const dongle_dfu::DongleDfuInput&)>;

// One run of a machine over one dongle's update collection. The collection is first
// opened by the machine's first status query and closed, after the closing request, when
// the run ends.
class DfuDriver {
 public:
  DfuDriver(std::shared_ptr<dongle_hid::DfuOpener> opener, dongle_protocol::DongleId id, Image image,
            std::shared_ptr<UpgradeObserver> observer, CancelToken cancel, DriverOptions options,
            runtime::Executor executor);
  DfuDriver(const DfuDriver&) = delete;
  DfuDriver& operator=(const DfuDriver&) = delete;

  // From Start to the machine's end or a failure.
  boost::asio::awaitable<DriverOutcome> run(MachineStep step);
  // Carries out one action list in order; none: go on.
  boost::asio::awaitable<std::optional<DriverOutcome>> carry_out(dongle_dfu::DfuActions actions);

  // The HID exchanges, one blocking call each.
  // Closes the collection, then opens it again through the opener.
  boost::asio::awaitable<expected<void, dongle_hid::LinkError>> open_collection();
  // Reads what waits on the collection (up to 32 reports) and drops it.
  boost::asio::awaitable<expected<void, dongle_dfu::UpgradeFailure>> flush_stale_reports();
  // Feature request 0x02: the dongle answers with a status report.
  boost::asio::awaitable<expected<void, dongle_dfu::UpgradeFailure>> send_status_request();
  // The status report within the status wait, as the machine's input.
  boost::asio::awaitable<expected<dongle_dfu::input::Status, dongle_dfu::UpgradeFailure>> read_status();
  // One VMU packet in output report 5.
  boost::asio::awaitable<expected<void, dongle_dfu::UpgradeFailure>> write_vmu(const dongle_dfu::VmuPacket& packet);
  // Feature request 0x07, its result ignored; the collection is dropped after it.
  boost::asio::awaitable<void> send_closing_request();
  // Drops the collection without a word to the dongle.
  boost::asio::awaitable<void> close_collection();

  // The inputs waiting for the machine, oldest first.
  const std::deque<dongle_dfu::DongleDfuInput>& queued_inputs() const { return inputs_; }

 private:
  using Outcome = DriverOutcome;
  using Step = boost::asio::awaitable<expected<void, dongle_dfu::UpgradeFailure>>;
  struct Deadline {
    Clock::time_point at;
    bool reboot = false;  // the reboot deadline, else the I/O deadline
  };

  // The machine's actions.
  Step query_status();
  Step send_vmu(const dongle_dfu::VmuPacket& packet);
  expected<void, dongle_dfu::UpgradeFailure> read_image(const dongle_dfu::action::ReadImage& range);
  void arm_timer(const dongle_dfu::action::ArmTimer& timer);
  void expect_reboot();

  // The loop: every queued input, then the first source ready.
  boost::asio::awaitable<std::optional<Outcome>> feed_inputs(const MachineStep& step);
  boost::asio::awaitable<std::optional<Outcome>> wait_for_input();
  Deadline deadline() const;
  void arm_reopen_tick();
  boost::asio::awaitable<std::optional<Outcome>> on_cancel();
  boost::asio::awaitable<void> on_reopen_tick();
  boost::asio::awaitable<Outcome> on_deadline(const Deadline& deadline);
  std::optional<Outcome> on_report(ReadResult report);
  boost::asio::awaitable<void> on_report_lost();
  bool rides_out(const Outcome& outcome) const;
  void reset_io_deadline();

  std::shared_ptr<dongle_hid::DfuOpener> opener_;
  dongle_protocol::DongleId id_;
  Image image_;
  std::shared_ptr<UpgradeObserver> observer_;
  CancelToken cancel_;
  DriverOptions options_;
  // Every source signals it: HID calls ending, the cancel token.
  runtime::Notify wake_;
  CollectionSlot slot_;
  std::deque<dongle_dfu::DongleDfuInput> inputs_;
  Clock::time_point io_deadline_;
  std::optional<Clock::time_point> timer_;
  std::optional<Clock::time_point> reboot_deadline_;
  std::optional<Clock::time_point> next_tick_;
  LinkState link_ = LinkState::Open;
  bool cancel_seen_ = false;
  bool abort_requested_ = false;
  bool reboot_pending_ = false;
};

// One upgrade attempt.
boost::asio::awaitable<expected<void, dongle_dfu::UpgradeFailure>> run_dongle_dfu(
    std::shared_ptr<dongle_hid::DfuOpener> opener, Image image, std::shared_ptr<UpgradeObserver> observer,
    CancelToken cancel, dongle_protocol::DongleId dongle, DriverOptions options = {});
// The entry: one attempt, and after "sync_id_different" a pause and one more.
boost::asio::awaitable<expected<void, dongle_dfu::UpgradeFailure>> upgrade_dongle_firmware(
    std::shared_ptr<dongle_hid::DfuOpener> opener, Image image, std::shared_ptr<UpgradeObserver> observer,
    CancelToken cancel, dongle_protocol::DongleId dongle, DriverOptions options = {});

}  // namespace tamri::dongle::upgrade
