// The dongle update driver's input and output on the update collection: opening it,
// the status and closing requests, packet writes and reads under one restartable
// deadline, and the actions of the update machines.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle-dfu/dfu_types.h"
#include "dongle-hid/enumerate.h"
#include "dongle-hid/link.h"
#include "dongle/dongle_id.h"

namespace tamri::dongle::upgrade {

struct DfuIo {
  std::shared_ptr<dongle_hid::DfuOpener> opener;
  DongleId id;
  std::shared_ptr<dongle_hid::DfuDevice> collection;  // used by one blocking job at a time
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point deadline;
  std::deque<dongle_dfu::DongleDfuInput> inputs;   // machine inputs to feed
  std::optional<dongle_dfu::action::VersionResult> version;
  std::optional<dongle_dfu::UpgradeFailure> failure;
  bool waiting = false;  // the machine waits for a packet
};

DfuIo init_driver_io(std::shared_ptr<dongle_hid::DfuOpener> opener, DongleId id,
                     std::chrono::steady_clock::duration limit);
void reset_io_deadline(DfuIo& io);
// The open collection (none: the caller answers Disconnected).
std::shared_ptr<dongle_hid::DfuDevice> take_collection(DfuIo& io);
// Drops the collection.
void close_collection(DfuIo& io);
// Feature report 3 with request code 0x07, then drops the collection; the result is ignored.
boost::asio::awaitable<void> send_closing_request(DfuIo& io);
// The next input report 6 before the deadline; none when it passed.
boost::asio::awaitable<expected<std::optional<dongle_hid::Report>, dongle_hid::LinkError>> read_next_report(DfuIo& io);
// Carries out the actions in order; the first failure becomes io.failure.
boost::asio::awaitable<void> run_driver_actions(DfuIo& io, const dongle_dfu::DfuActions& actions);

}  // namespace tamri::dongle::upgrade
