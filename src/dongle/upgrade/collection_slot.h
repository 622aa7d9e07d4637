// The dongle's update collection as the update driver holds it: idle in the slot, lent to
// the one blocking call that uses it, or absent. Every HID call runs on the blocking pool
// and owns the collection while it runs; a read still running when the driver turns to
// something else keeps the collection, and the report it brings is kept for the next read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle-hid/link.h"
#include "runtime/notify.h"
#include "runtime/wait_queue.h"

namespace tamri::dongle::upgrade {

using Clock = std::chrono::steady_clock;
using ReadResult = expected<std::optional<dongle_hid::Report>, dongle_hid::LinkError>;

// One HID call: it gets the collection (none for an open, which puts one there) and answers
// a report for a read, nothing for any other call, or the call's error.
using HidCall = std::function<ReadResult(std::unique_ptr<dongle_hid::DfuDevice>&)>;

class CollectionSlot {
 public:
  // `wake` is notified whenever a call ends; `read_slice` and `read_pause` are the length
  // of one read and the pause after a read that found nothing.
  CollectionSlot(runtime::Executor executor, runtime::Notify wake, Clock::duration read_slice,
                 Clock::duration read_pause);
  ~CollectionSlot();
  CollectionSlot(const CollectionSlot&) = delete;
  CollectionSlot& operator=(const CollectionSlot&) = delete;

  // Neither idle nor lent: there is no collection to use.
  bool empty() const;

  // The collection out of the slot, waiting for a call that holds it (a read's report is
  // kept); none when the slot is empty or the call that held it failed inside.
  boost::asio::awaitable<std::unique_ptr<dongle_hid::DfuDevice>> take();
  // Runs `call` with `device` on the blocking pool and puts the collection back idle. A
  // call that failed inside leaves the slot empty and answers Io "HID call panicked".
  boost::asio::awaitable<ReadResult> run(std::unique_ptr<dongle_hid::DfuDevice> device, HidCall call);
  // Takes the collection and drops it (closing its handle), with any report kept.
  boost::asio::awaitable<void> close();
  // Forgets a report kept from a read nobody waited for.
  void drop_kept_report();

  // A report (or read error) when one is there now; otherwise starts a read when none
  // runs and the pause after the last empty read has passed.
  std::optional<ReadResult> poll_read();
  // When poll_read wants to be asked again at the latest (none: a call's end wakes it).
  std::optional<Clock::time_point> read_wake() const;
  // The next report within `limit`; none when the limit passed first (also when there is
  // no collection to read from).
  boost::asio::awaitable<ReadResult> read(Clock::time_point limit);

 private:
  struct Call;
  std::shared_ptr<Call> start_call(std::unique_ptr<dongle_hid::DfuDevice> device, bool is_read, HidCall call);
  void start_read();
  ReadResult collect_read();
  boost::asio::awaitable<void> await_end(Call& call);

  runtime::Executor executor_;
  runtime::Notify wake_;
  Clock::duration read_slice_;
  Clock::duration read_pause_;
  std::unique_ptr<dongle_hid::DfuDevice> idle_;
  std::shared_ptr<Call> lent_;
  std::optional<ReadResult> kept_;
  Clock::time_point read_after_{};
};

}  // namespace tamri::dongle::upgrade
