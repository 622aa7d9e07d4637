// The link pump: one named thread per open control or tunnel collection. It alone
// touches the HID handle: it writes what the tasks queue and, between writes, reads
// reports and hands them to the tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/expected.h"
#include "dongle-hid/link.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/thread.h"

#include <boost/asio/awaitable.hpp>

namespace tamri::dongle_hid {

struct WriteRequest {
  Report bytes;  // the whole report, id first
  runtime::OneShotSender<tamri::expected<void, LinkError>> reply;
};

// What the pump hands over: a report, or the error it ended on (its last item).
using PumpItem = tamri::expected<Report, LinkError>;

struct PumpOptions {
  // One read's wait between looks at the write queue; bounds the delay of a write and
  // of a stop.
  std::chrono::milliseconds read_wait{8};
};

struct LinkPump {
  runtime::Sender<WriteRequest> requests;
  std::shared_ptr<std::atomic<bool>> stop;
  runtime::Thread thread;
  runtime::Receiver<PumpItem> reports;

  LinkPump(runtime::Sender<WriteRequest> requests, std::shared_ptr<std::atomic<bool>> stop, runtime::Thread thread,
           runtime::Receiver<PumpItem> reports)
      : requests(std::move(requests)), stop(std::move(stop)), thread(std::move(thread)), reports(std::move(reports)) {}
  LinkPump(LinkPump&&) noexcept = default;
  LinkPump& operator=(LinkPump&&) = delete;
  // A pump still running is stopped and joined (within one write or one read).
  ~LinkPump();
};

// Starts the thread "dongle-<name>" that owns `link`; the operating system's error when
// the thread cannot be started (the link is closed then).
tamri::expected<LinkPump, std::error_code> spawn_link_pump(HidLink link, const std::string& name,
                                                           PumpOptions options = {});

// Queues one report and waits until the pump has written it: the write's result, or
// Disconnected when the pump has ended (or ends before writing it).
boost::asio::awaitable<tamri::expected<void, LinkError>> pump_write(const LinkPump& pump, Report bytes);

// Sets the stop flag and joins the thread on a blocking worker. A second call, or one on
// a pump that ended by itself, returns once the thread is gone.
boost::asio::awaitable<void> stop_link_pump(LinkPump& pump);

}  // namespace tamri::dongle_hid
