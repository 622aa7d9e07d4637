// The dongle update driver: runs the upgrade machine (or the version-query machine) over
// the dongle's HID update collection. Every HID call is a job on the blocking pool that
// owns the collection while it runs; a read left running when another source wins the
// wait stays in the worker slot and its report is kept for the next read. One loop
// serves both machines: inputs, the reopen tick during a reboot, the I/O and reboot
// deadlines, the machine timer, cancellation, and the next input report.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle-dfu/dfu_types.h"
#include "dongle-hid/enumerate.h"
#include "dongle-hid/link.h"
#include "dongle/dongle_id.h"
#include "dongle/upgrade/cancel.h"
#include "runtime/notify.h"
#include "runtime/wait_queue.h"

namespace tamri::dongle::upgrade {

using Clock = std::chrono::steady_clock;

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
  virtual void phase(std::uint8_t code) = 0;
};

using Image = std::shared_ptr<const std::vector<std::uint8_t>>;
using ReadResult = expected<std::optional<dongle_hid::Report>, dongle_hid::LinkError>;

// One blocking HID call in flight; it owns the collection until it is done.
struct HidJob;

struct DfuIo {
  // Worker slot: an idle collection, or the job that holds it (neither: empty).
  std::unique_ptr<dongle_hid::DfuDevice> idle;
  std::shared_ptr<HidJob> busy;
  std::optional<ReadResult> pending;  // a read's result that nobody waited for
  std::shared_ptr<dongle_hid::DfuOpener> opener;
  DongleId id;
  std::deque<dongle_dfu::DongleDfuInput> events;
  Clock::duration io_timeout{};
  Clock::time_point io_deadline{};
  std::optional<Clock::time_point> timer;
  std::optional<Clock::time_point> reboot_deadline;
  Image image;
  std::shared_ptr<UpgradeObserver> observer;
  CancelToken cancel;
  bool cancel_seen = false;
  bool abort_requested = false;
  bool reboot_pending = false;
  std::uint8_t link_state = 0;  // 0 open, 1 reboot announced, 2 closed and to be reopened
  // Beside the named fields: the options, the wake-up every source signals, the runtime.
  DriverOptions options;
  runtime::Notify wake;
  runtime::Executor executor;
  std::optional<Clock::time_point> next_tick;
  Clock::time_point read_after{};
};

// How a run ended well: the upgrade completed, or the version query's answer.
struct DriverSuccess {
  std::optional<dongle_dfu::action::VersionResult> version;
};
using DriverOutcome = expected<DriverSuccess, dongle_dfu::UpgradeFailure>;

DfuIo init_driver_io(std::shared_ptr<dongle_hid::DfuOpener> opener, DongleId id, Image image,
                     std::shared_ptr<UpgradeObserver> observer, CancelToken cancel, DriverOptions options,
                     runtime::Executor executor);
void reset_io_deadline(DfuIo& io);

// The collection out of the worker slot (awaiting a job that holds it); none when empty.
boost::asio::awaitable<std::unique_ptr<dongle_hid::DfuDevice>> take_collection(DfuIo& io);
boost::asio::awaitable<expected<void, dongle_hid::LinkError>> reopen_collection(DfuIo& io);
boost::asio::awaitable<void> close_collection(DfuIo& io);
boost::asio::awaitable<void> send_closing_request(DfuIo& io);
// The next report within `limit` (none when it passed first).
boost::asio::awaitable<ReadResult> read_next_report(DfuIo& io, Clock::time_point limit);
// Carries out one action list; none: go on.
boost::asio::awaitable<std::optional<DriverOutcome>> run_driver_actions(const dongle_dfu::DfuActions& actions, DfuIo& io);

using MachineStep = std::function<dongle_dfu::DfuActions(const dongle_dfu::DongleDfuInput&)>;
// The loop: from Start to the machine's end or a failure; the collection is closed after.
boost::asio::awaitable<DriverOutcome> run_driver_loop(DfuIo& io, MachineStep step);

// One upgrade attempt.
boost::asio::awaitable<expected<void, dongle_dfu::UpgradeFailure>> run_dongle_dfu(
    std::shared_ptr<dongle_hid::DfuOpener> opener, Image image, std::shared_ptr<UpgradeObserver> observer,
    CancelToken cancel, DongleId dongle, DriverOptions options = {});
// The entry: one attempt, and after "sync_id_different" a pause and one more.
boost::asio::awaitable<expected<void, dongle_dfu::UpgradeFailure>> upgrade_dongle_firmware(
    std::shared_ptr<dongle_hid::DfuOpener> opener, Image image, std::shared_ptr<UpgradeObserver> observer,
    CancelToken cancel, DongleId dongle, DriverOptions options = {});

}  // namespace tamri::dongle::upgrade
